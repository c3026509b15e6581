// SystemFS:exists and SystemFS:delete_file.
#include "lapi_compat.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "luautil/luautil.h"
#include "util/files.h"
#include "util/logging.h"

namespace mox::compat {

namespace {

// SystemFS:exists(path): whether anything exists at the path; trailing "/" are ignored.
int luaF_exists(lua_State* L) {
  const int count = lua_gettop(L);
  // Method syntax passes SystemFS itself first, so a call with one path has a count of 2.
  if (count != 2)
    return luaL_error(L,
                      "SystemFS:exists(path) takes a single argument, not %d arguments including "
                      "SystemFS",
                      count);
  // Numbers are let through as well, since Lua converts them to strings on demand.
  if (lua_type(L, -1) != LUA_TSTRING && lua_type(L, -1) != LUA_TNUMBER)
    return luaL_error(L, "SystemFS:exists(path) -> argument 'path' must be a string!");
  // The trimming that follows keeps at least one character: "saves//" becomes "saves", while "/"
  // stays the root.
  std::string path = vldhook::check_path_arg(L, lua_gettop(L));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat info;
  // stat follows symbolic links, so a dangling link gives false, as does any other failure of the
  // call.
  lua_pushboolean(L, stat(path.c_str(), &info) == 0);
  return 1;
}

// SystemFS:delete_file(path): deletes the file, or the whole tree, at the path (the top value).
int luaF_delete_file(lua_State* L) {
  // The count is tested first because index -1 names nothing on an empty stack.
  if (lua_gettop(L) < 1 || lua_type(L, -1) != LUA_TSTRING)
    return luaL_error(L, "SystemFS:delete_file(path) -> argument 'path' must be a string!");
  const std::string path = vldhook::check_path_arg(L, lua_gettop(L));
  const bool deleted = vldhook::Util::GetFileType(path) == vldhook::Util::FT_FILE
                           ? vldhook::Util::RemoveEmptyDirectory(path)
                           : vldhook::Util::RemoveDirectory(path);
  // Saved at once, since building the log line may change errno.
  const int error = errno;
  if (!deleted)
    VLD_LOG(vldhook::Logging::LT_LOG, "Could not delete " << path << ": " << std::strerror(error));
  lua_pushboolean(L, deleted);
  return 1;
}

// luaL_openlib gets no count and stops at the null row.
const luaL_Reg kSystemFSFunctions[] = {
    {"exists", vldhook::lua_safe<luaF_exists>},
    {"delete_file", vldhook::lua_safe<luaF_delete_file>},
    {nullptr, nullptr}};

}  // namespace

void add_members(lua_State* L) {
  luaL_openlib(L, "SystemFS", kSystemFSFunctions, 0);
  // luaL_openlib leaves the table on the stack; this removes it.
  lua_pop(L, 1);
}

}  // namespace mox::compat
