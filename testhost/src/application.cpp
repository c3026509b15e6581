// Application: the game object, its main script and its per-frame update.
#include "application.h"

#include <type_traits>

#include "script_runner.h"
#include "state_table.h"

// The loader reads one pointer at this offset; a unique_ptr with the default deleter is laid out
// as that bare pointer.
static_assert(sizeof(std::unique_ptr<dsl::LuaInterface>) == sizeof(dsl::LuaInterface*));

Application* Application::current_ = nullptr;

Application::Application()
    : core_{0, 0, false, std::make_unique<engine::StateTable>()},
      main_interface_(std::make_unique<dsl::LuaInterface>()) {
  static_assert(std::is_standard_layout_v<Application>, "offsetof must be meaningful");
  static_assert(offsetof(Application, main_interface_) == kMainInterfaceOffset,
                "the loader finds the main interface at byte 696");
  current_ = this;
}

Application::~Application() {
  // Extra states were created after the main one and go first; scripts finalised while closing
  // may still call Engine, so the application stays current until both are gone.
  core_.states.reset();
  main_interface_.reset();
  current_ = nullptr;
}

bool Application::start() {
  return main_interface_->newstate(true, true, dsl::LuaInterface::kDefaultAllocation) != nullptr;
}

bool Application::run_main_script(const char* path) {
  if (const engine::ScriptError error = engine::run_file(main_interface_->state(), path)) {
    fail_with_script_error(error->c_str());
    return false;
  }
  return true;
}

void Application::update() {
  ++core_.frame;
  core_.update_stack_top = lua_gettop(main_interface_->state());
  const auto frame = static_cast<lua_Integer>(core_.frame);
  if (const engine::ScriptError error =
          engine::call_global_if_defined(main_interface_->state(), "engine_update", frame)) {
    fail_with_script_error(error->c_str());
  }
}

void Application::request_quit(int code) {
  core_.quit_requested = true;
  core_.exit_code = code;
}

void Application::fail_with_script_error(const char* message) {
  engine::report_script_error(message);
  request_quit(3);
}
