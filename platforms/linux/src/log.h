// Short form of the log for the platform layer: one call per line.
#pragma once

#include <string>

namespace mox::log {

enum class MessageType { Log = 1, Lua = 2, Warning = 3, Error = 4 };

// Log: and warning/error lines carry this unit's position; Lua lines carry none.
void log(std::string message, MessageType type);

// Nothing to finish on this platform.
void finalize();

}  // namespace mox::log
