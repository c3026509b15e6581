// mox::log::log: the platform layer's way into the process-wide log.
#include "log.h"

#include "util/logging.h"

namespace mox::log {


void log(std::string message, MessageType type) {
  switch (type) {
    case MessageType::Log: VLD_LOG(vldhook::Logging::LT_LOG, message); break;
    case MessageType::Warning: VLD_LOG(vldhook::Logging::LT_WARN, message); break;
    case MessageType::Error: VLD_LOG(vldhook::Logging::LT_ERROR, message); break;
    case MessageType::Lua: {
      auto& logger = vldhook::Logging::Logger::Instance();
      // This case uses the writer directly, so it compares the level itself: a logger set above
      // LT_LUA skips the line before any text is formatted.
      if (logger.getLoggingLevel() <= vldhook::Logging::LT_LUA) {
        // Null and -1 fill the places of a source position.
        vldhook::Logging::LogWriter writer(nullptr, -1, vldhook::Logging::LT_LUA);
        writer << message;
        writer.write(logger);
      }
      break;
    }
  }
}

void finalize() {}

}  // namespace mox::log
