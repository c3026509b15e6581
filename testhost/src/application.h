// The game's top-level object: the main script interface, the frame count and the scripts'
// request to quit. The loader reaches the main Lua state through the pointer at byte 696.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lua_interface.h"

namespace engine {
class StateTable;
}

class Application {
 public:
  // Byte offset of the main interface pointer; a fixed fact of the engine's layout.
  static constexpr std::size_t kMainInterfaceOffset = 696;

  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // Creates the main interface's state through newstate; false if the VM refused it.
  bool start();

  // Runs the game's script at `path` in the main state; false, after reporting, if it failed.
  bool run_main_script(const char* path);

  // One frame: counts it and calls the main state's global engine_update(frame) if defined.
  // A script error is reported and ends the run with status 3.
  __attribute__((noinline)) void update();

  // Asks the run to end with `code`; the frame loop checks after the script and each frame.
  void request_quit(int code);

  // Whether a script or an error has asked the run to end.
  bool quit_requested() const { return core_.quit_requested; }

  // The status the run ends with: the requested code, 3 after a script error, else 0.
  int exit_code() const { return core_.exit_code; }

  // Frames run so far; 0 before the first.
  std::uint64_t frame() const { return core_.frame; }

  // The main state's stack height when the current frame's update began, after the loader's
  // per-frame work: it stays the same from frame to frame unless that work leaves values behind.
  int update_stack_top() const { return core_.update_stack_top; }

  // The extra states opened by Engine.new_state.
  engine::StateTable& states() { return *core_.states; }

  // The application of this process, or null outside its lifetime.
  static Application* current() { return current_; }

 private:
  // Everything the stand-in keeps of its own, placed ahead of the engine's fixed fields.
  struct Core {
    std::uint64_t frame = 0;
    int exit_code = 0;
    bool quit_requested = false;
    std::unique_ptr<engine::StateTable> states;
    int update_stack_top = 0;
  };

  void fail_with_script_error(const char* message);

  Core core_;
  // Stands in for the engine subsystems that the real object keeps before its script interface.
  [[maybe_unused]] unsigned char engine_subsystems_[kMainInterfaceOffset - sizeof(Core)] = {};
  std::unique_ptr<dsl::LuaInterface> main_interface_;

  static Application* current_;
};
