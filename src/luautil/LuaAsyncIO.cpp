// mox.async_io and its worker pool: whole-file reads and writes on up to four detached worker
// threads, with the results handed to the mods' callbacks on the game thread.
#include "luautil/LuaAsyncIO.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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
  // post, before the queue's own mutex (the one lock order: docs/internals.md).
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
  if (!check_active_state(L, item.generation)) return;
  const int before = lua_gettop(L);
  item.completion();
  const int after = lua_gettop(L);
  if (before == after) return;
  char message[128];
  std::snprintf(message, sizeof message,
                "Lua stack size deviation for async invoke_on_update: %d vs %d\n", before, after);
  VLD_FATAL(message);
}

// The text of a saved failure code; a failure that left errno unset still gets a reason.
std::string error_text(int error) { return Util::OpenFailureText(error != 0 ? error : EIO); }

void read_task(lua_State* L, uint64_t generation, int callback, const std::string& path) {
  std::string bytes;
  bool success = true;
  int error = 0;
  try {
    error = Util::ReadRegularFile(path, bytes);
    success = error == 0;
  } catch (const std::bad_alloc&) {
    success = false;
    error = ENOMEM;
  }
  invoke_on_update(L, generation,
                   [L, callback, success, error, path, bytes = std::move(bytes)]() mutable {
    const auto failure = [](lua_State* S, const std::string& reason) {
      lua_pushnil(S);
      lua_pushlstring(S, reason.data(), reason.size());
      return 2;
    };
    deliver_result(L, callback, handled_pcall, "Async IO read of " + path,
                   [&](lua_State* S) {
                     if (!success) return failure(S, error_text(error));
                     lua_pushlstring(S, bytes.data(), bytes.size());
                     // Lua has its own copy now: the callback runs with the bytes held once.
                     std::string().swap(bytes);
                     return 1;
                   },
                   failure);
  });
}

// Where a write of `path` lands: the file at the end of its chain of symbolic links (the
// links themselves stay), or the path itself. 0, or the errno that stopped the walk.
int resolve_write_target(const std::string& path, std::string& target) {
  target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    if (lstat(target.c_str(), &info) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISLNK(info.st_mode)) return 0;
    std::string link(PATH_MAX, '\0');
    const ssize_t length = readlink(target.c_str(), link.data(), link.size());
    if (length < 0) return errno;
    if (static_cast<size_t>(length) >= link.size()) return ENAMETOOLONG;
    link.resize(static_cast<size_t>(length));
    const size_t slash = target.rfind('/');
    if (!link.empty() && link.front() != '/' && slash != std::string::npos)
      link = target.substr(0, slash + 1) + link;
    target = std::move(link);
  }
  return ELOOP;
}

// A device or a pipe has no old contents to keep: written in place, as it always was.
int write_in_place(const std::string& target, const std::string& data) {
  Util::FileDescriptor file(open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!file.valid()) return errno;
  if (const int error = Util::WriteAll(file.get(), data.data(), data.size())) return error;
  return file.close_checked() ? 0 : errno;
}

// Why a write failed: the errno, and what was being done when that is not plain from the
// system's text alone.
struct WriteFailure {
  int error = 0;
  std::string doing;

  WriteFailure(int code = 0) : error(code) {}  // from an errno, as the steps return them
  std::string text() const {
    return doing.empty() ? error_text(error) : doing + ": " + error_text(error);
  }
};

// Writes `data` as the file `path` names: into a temporary beside it that replaces the old file
// only once written and closed, so that a full disk or a kill mid-write leaves the old file as
// it was. A link is followed to the file it names, which is the one replaced; the new file
// keeps the old one's owner, group and mode bits where the process may set them.
WriteFailure replace_file(const std::string& path, const std::string& data) {
  std::string target;
  if (const int error = resolve_write_target(path, target)) return error;
  const size_t slash = target.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return target.empty() ? ENOENT : EISDIR;
  Util::FileDescriptor folder(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return errno;
  struct stat old;
  const bool replacing = fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!replacing && errno != ENOENT) return errno;
  if (replacing && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode) && !S_ISDIR(old.st_mode)) {
    // A file the process may not write stays, as it did when files were written in place.
    if (faccessat(folder.get(), name.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    return write_in_place(target, data);
  }
  const Util::ReplaceOutcome outcome =
      Util::ReplaceFileAt(folder.get(), name, ".mox-write-", [&data](int fd) {
        return Util::WriteAll(fd, data.data(), data.size());
      });
  WriteFailure failure(outcome.error);
  if (outcome.no_temporary) failure.doing = "cannot create a temporary file beside " + target;
  return failure;
}

// Success only once the new file has replaced the old one: a full disk often shows only when
// the last bytes go out, and the mod must not be told its data is safe when it is not.
void write_task(lua_State* L, uint64_t generation, int callback, const std::string& path,
                const std::string& data) {
  const WriteFailure outcome = replace_file(path, data);
  invoke_on_update(L, generation, [L, callback, outcome, path] {
    const auto failure = [](lua_State* S, const std::string& reason) {
      lua_pushboolean(S, 0);
      lua_pushlstring(S, reason.data(), reason.size());
      return 2;
    };
    deliver_result(L, callback, handled_pcall, "Async IO write of " + path,
                   [&](lua_State* S) {
                     if (outcome.error != 0) return failure(S, outcome.text());
                     lua_pushboolean(S, 1);
                     return 1;
                   },
                   failure);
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
  const std::string path = check_path_arg(L, 1);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_State* const owner = owning_state(L);
  const uint64_t generation = state_generation(owner);
  queue_with_callback(L, 2, [owner, generation, path](int callback) {
    return [owner, generation, callback, path] { read_task(owner, generation, callback, path); };
  });
  return 0;
}

// mox.async_io.write(path, data, callback): callback(true), or callback(false, reason), in a
// later frame. The callback is checked before the data.
int luaF_async_write(lua_State* L) {
  const std::string path = check_path_arg(L, 1);
  luaL_checktype(L, 3, LUA_TFUNCTION);
  size_t length = 0;
  const char* bytes = luaL_checklstring(L, 2, &length);
  std::string data(bytes, length);
  lua_State* const owner = owning_state(L);
  const uint64_t generation = state_generation(owner);
  queue_with_callback(L, 3, [owner, generation, path, &data](int callback) {
    return [owner, generation, callback, path, data = std::move(data)] {
      write_task(owner, generation, callback, path, data);
    };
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

void invoke_on_update(lua_State* L, uint64_t generation, std::function<void()> completion) {
  async_io::TaskPool& p = async_io::pool();
  std::shared_lock<std::shared_mutex> lock(p.lifetime_mutex);
  if (p.closed) return;
  async_io::GetCompletionsQueue()->AddToQueue(async_io::run_completion,
                                              IOCompletion{L, generation, std::move(completion)});
}

void load_lua_async_io(lua_State* L) {
  lua_newtable(L);
  luaL_register(L, nullptr, async_io::kAsyncIOFunctions);
  lua_setfield(L, -2, "async_io");
}

}  // namespace vldhook
