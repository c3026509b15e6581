// mox.async_io and its worker pool: whole-file reads and writes on up to four detached worker
// threads, with the results handed to the mods' callbacks on the game thread.
#include "luautil/LuaAsyncIO.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "InitiateState.h"
#include "luautil/luautil.h"
#include "threadqueue.h"
#include "util/files.h"
#include "util/logging.h"

using vldhook::Logging::LT_ERROR;
using vldhook::Logging::LT_LOG;
using vldhook::Logging::LT_WARN;

namespace vldhook::async_io {

namespace {

constexpr int kMaxWorkers = 4;
constexpr size_t kBacklog = 5;
constexpr std::chrono::milliseconds kIdleExit{500};

// The process-wide pool state.
struct TaskPool {
  std::deque<IOTask> task_list;
  std::mutex task_mutex;  // guards task_list and thread_count
  std::condition_variable condition_var;
  int32_t thread_count = 0;

  // Set by an exit handler once the process is ending: detached workers may outlive the log
  // and the completion queue, so from then on they neither log nor post. Taken around each
  // post, before the queue's own mutex.
  std::shared_mutex lifetime_mutex;
  bool closed = false;
};

// Holds a T that is built at library load and never destroyed: detached workers may still
// wait on the pool's mutex and condition variable while static objects are torn down.
template <typename T>
class Immortal {
 public:
  Immortal() { new (storage_) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

Immortal<TaskPool> pool_storage;

TaskPool& pool() { return pool_storage.get(); }

EventQueue<IOCompletion>* GetCompletionsQueue() { return EventQueue<IOCompletion>::GetSingleton(); }

void close_pool() {
  std::unique_lock<std::shared_mutex> lock(pool().lifetime_mutex);
  pool().closed = true;
}

// Registered once the first worker starts, so it runs before the log and the queues (both
// created earlier) are destroyed.
void register_close_at_exit() {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(close_pool); });
}

void log_unless_closed(const char* line) {
  std::shared_lock<std::shared_mutex> lock(pool().lifetime_mutex);
  if (!pool().closed) VLD_LOG(LT_LOG, line);
}

void run_task(IOTask& task) {
  try {
    task.work();
  } catch (const std::exception& e) {
    // An exception leaving a detached thread would end the process.
    VLD_LOG(LT_ERROR, "Async IO task failed: " << e.what());
  }
}

void worker_loop() {
  TaskPool& p = pool();
  for (;;) {
    IOTask task;
    {
      std::unique_lock<std::mutex> lock(p.task_mutex);
      // Deciding to exit and leaving the count happen under one lock: a task dispatched now
      // either finds this worker still counted and waiting, or starts a new one.
      if (!p.condition_var.wait_for(lock, kIdleExit, [&] { return !p.task_list.empty(); })) {
        --p.thread_count;
        break;
      }
      task = std::move(p.task_list.front());
      p.task_list.pop_front();
    }
    run_task(task);
  }
  log_unless_closed("Exiting async IO thread");
}

// Starts one detached worker. task_mutex must be held. False when the system refused a thread.
bool start_task_thread() {
  TaskPool& p = pool();
  ++p.thread_count;
  VLD_LOG(LT_LOG, "Starting async IO thread");
  register_close_at_exit();
  try {
    std::thread(worker_loop).detach();
    return true;
  } catch (const std::system_error& e) {
    --p.thread_count;
    VLD_LOG(LT_WARN, "Could not start an async IO thread: " << e.what());
    return false;
  }
}

// The protected call of completions: errors are logged here, never shown to the player, and
// whatever the failure, its error value is removed so the stack is left as it was found.
void handled_pcall(lua_State* L, int nargs, int nresults) {
  const int status = lua_pcall(L, nargs, nresults, 0);
  if (status == 0) return;
  if (status == LUA_ERRRUN) {
    const char* message = lua_tostring(L, -1);
    VLD_LOG(LT_ERROR,
            "Failed to make async IO call: " << (message ? message : "(error object is not a string)"));
  }
  lua_pop(L, 1);
}

// The IO-completion queue's consumer, on the game thread.
void run_completion(IOCompletion item) {
  lua_State* L = item.state;
  // A closed state's registry is gone with it, so there is nothing to release.
  if (!check_active_state(L)) return;
  const int before = lua_gettop(L);
  item.completion();
  const int after = lua_gettop(L);
  if (before == after) return;
  char message[128];
  std::snprintf(message, sizeof message,
                "Lua stack size deviation for async invoke_on_update: %d vs %d\n", before, after);
  VLD_LOG(LT_ERROR, message);
  std::abort();
}

// The system's text for a saved errno; a failure that left errno unset still gets a reason.
std::string error_text(int error) { return std::strerror(error != 0 ? error : EIO); }

void read_task(lua_State* L, int callback, const std::string& path) {
  std::string bytes;
  bool success = true;
  int error = 0;
  try {
    bytes = Util::GetFileContents(path);
  } catch (const std::system_error& e) {
    success = false;
    error = e.code().value();
  } catch (const std::bad_alloc&) {
    success = false;
    error = ENOMEM;
  }
  invoke_on_update(L, [L, callback, success, error, bytes = std::move(bytes)] {
    lua_rawgeti(L, LUA_REGISTRYINDEX, callback);
    if (success) {
      lua_pushlstring(L, bytes.data(), bytes.size());
      handled_pcall(L, 1, 0);
    } else {
      lua_pushnil(L);
      const std::string text = error_text(error);
      lua_pushlstring(L, text.data(), text.size());
      handled_pcall(L, 2, 0);
    }
    luaL_unref(L, LUA_REGISTRYINDEX, callback);
  });
}

// Success only once the file is closed: a full disk often shows only when the last buffered
// bytes go out, and the mod must not be told its data is safe when it is not.
void write_task(lua_State* L, int callback, const std::string& path, const std::string& data) {
  errno = 0;
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (out) out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (out.is_open()) out.close();
  const bool success = static_cast<bool>(out);
  const int error = success ? 0 : errno;
  invoke_on_update(L, [L, callback, success, error] {
    lua_rawgeti(L, LUA_REGISTRYINDEX, callback);
    lua_pushboolean(L, success);
    if (success) {
      handled_pcall(L, 1, 0);
    } else {
      const std::string text = error_text(error);
      lua_pushlstring(L, text.data(), text.size());
      handled_pcall(L, 2, 0);
    }
    luaL_unref(L, LUA_REGISTRYINDEX, callback);
  });
}

// Takes a reference to the callback at `index` and queues `make(reference)`; the reference is
// released again if nothing could be queued.
template <typename MakeWork>
void queue_with_callback(lua_State* L, int index, MakeWork make) {
  lua_pushvalue(L, index);
  const int callback = luaL_ref(L, LUA_REGISTRYINDEX);
  try {
    dispatch_task(make(callback));
  } catch (const std::exception&) {
    luaL_unref(L, LUA_REGISTRYINDEX, callback);
    throw;
  }
}

// mox.async_io.read(path, callback): callback(bytes), or callback(nil, reason), in a later frame.
int luaF_async_read(lua_State* L) {
  const std::string path = luaL_checkstring(L, 1);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  queue_with_callback(L, 2, [L, path](int callback) {
    return [L, callback, path] { read_task(L, callback, path); };
  });
  return 0;
}

// mox.async_io.write(path, data, callback): callback(true), or callback(false, reason), in a
// later frame. The callback is checked before the data.
int luaF_async_write(lua_State* L) {
  const std::string path = luaL_checkstring(L, 1);
  luaL_checktype(L, 3, LUA_TFUNCTION);
  size_t length = 0;
  const char* bytes = luaL_checklstring(L, 2, &length);
  std::string data(bytes, length);
  queue_with_callback(L, 3, [L, path, &data](int callback) {
    return [L, callback, path, data = std::move(data)] { write_task(L, callback, path, data); };
  });
  return 0;
}

const luaL_Reg kAsyncIOFunctions[] = {
    {"read", lua_safe<luaF_async_read>},
    {"write", lua_safe<luaF_async_write>},
    {nullptr, nullptr}};

}  // namespace

}  // namespace vldhook::async_io

namespace vldhook {

void dispatch_task(IOTask task) {
  async_io::TaskPool& p = async_io::pool();
  {
    std::lock_guard<std::mutex> lock(p.task_mutex);
    p.task_list.push_back(std::move(task));
    const bool none = p.thread_count == 0;
    if (none || (p.thread_count < async_io::kMaxWorkers && p.task_list.size() > async_io::kBacklog)) {
      if (!async_io::start_task_thread() && none) {
        // Without any worker the task would wait for the next dispatch; give it back instead.
        p.task_list.pop_back();
        throw std::runtime_error("no async IO thread could be started");
      }
    }
  }
  p.condition_var.notify_one();
}

void dispatch_task(std::function<void()> work) { dispatch_task(IOTask{std::move(work)}); }

void invoke_on_update(lua_State* L, std::function<void()> completion) {
  async_io::TaskPool& p = async_io::pool();
  std::shared_lock<std::shared_mutex> lock(p.lifetime_mutex);
  if (p.closed) return;
  async_io::GetCompletionsQueue()->AddToQueue(async_io::run_completion,
                                              IOCompletion{L, std::move(completion)});
}

void load_lua_async_io(lua_State* L) {
  lua_newtable(L);
  luaL_register(L, nullptr, async_io::kAsyncIOFunctions);
  lua_setfield(L, -2, "async_io");
}

}  // namespace vldhook
