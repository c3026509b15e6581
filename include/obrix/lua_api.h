// The host's Lua 5.1 C API as the loader sees it: types, constants and the list of
// entry points that the loader exports and forwards to the host
// (platforms/linux/src/filler_symbols.cpp). Part of the plugin SDK: plugin.h includes it and
// it is installed beside it, so any edit here changes the interface plugins are built against.
#pragma once

#include <cstdarg>
#include <cstddef>

extern "C" {

struct lua_State;
typedef double lua_Number;
typedef ptrdiff_t lua_Integer;
typedef int (*lua_CFunction)(lua_State* L);
typedef const char* (*lua_Reader)(lua_State* L, void* ud, size_t* size);
typedef int (*lua_Writer)(lua_State* L, const void* p, size_t size, void* ud);
typedef void* (*lua_Alloc)(void* ud, void* ptr, size_t osize, size_t nsize);

enum { LUA_IDSIZE = 60 };
struct lua_Debug {
  int event;
  const char* name;
  const char* namewhat;
  const char* what;
  const char* source;
  int currentline;
  int nups;
  int linedefined;
  int lastlinedefined;
  char short_src[LUA_IDSIZE];
  int i_ci;  // private to the host
};
typedef void (*lua_Hook)(lua_State* L, lua_Debug* ar);

struct luaL_Reg {
  const char* name;
  lua_CFunction func;
};

}  // extern "C"

// Pseudo-indices, types, status codes and options of the 5.1 API.
constexpr int LUA_REGISTRYINDEX = -10000;
constexpr int LUA_ENVIRONINDEX = -10001;
constexpr int LUA_GLOBALSINDEX = -10002;
constexpr int LUA_MULTRET = -1;
constexpr int LUA_NOREF = -2;
constexpr int LUA_REFNIL = -1;

constexpr int LUA_TNONE = -1;
constexpr int LUA_TNIL = 0;
constexpr int LUA_TBOOLEAN = 1;
constexpr int LUA_TLIGHTUSERDATA = 2;
constexpr int LUA_TNUMBER = 3;
constexpr int LUA_TSTRING = 4;
constexpr int LUA_TTABLE = 5;
constexpr int LUA_TFUNCTION = 6;
constexpr int LUA_TUSERDATA = 7;
constexpr int LUA_TTHREAD = 8;

constexpr int LUA_YIELD = 1;
constexpr int LUA_ERRRUN = 2;
constexpr int LUA_ERRSYNTAX = 3;
constexpr int LUA_ERRMEM = 4;
constexpr int LUA_ERRERR = 5;
constexpr int LUA_ERRFILE = 6;

inline int lua_upvalueindex(int i) { return LUA_GLOBALSINDEX - i; }

// Every forwarded entry point except the two variadic ones:
// X(return type, name, parameter list, argument list).
#define MOX_LUA_API(X)                                                                          \
  X(lua_State*, lua_newstate, (lua_Alloc f, void* ud), (f, ud))                                  \
  X(void, lua_close, (lua_State * L), (L))                                                       \
  X(lua_State*, lua_newthread, (lua_State * L), (L))                                             \
  X(lua_CFunction, lua_atpanic, (lua_State * L, lua_CFunction f), (L, f))                        \
  X(int, lua_gettop, (lua_State * L), (L))                                                       \
  X(void, lua_settop, (lua_State * L, int i), (L, i))                                            \
  X(void, lua_pushvalue, (lua_State * L, int i), (L, i))                                         \
  X(void, lua_remove, (lua_State * L, int i), (L, i))                                            \
  X(void, lua_insert, (lua_State * L, int i), (L, i))                                            \
  X(void, lua_replace, (lua_State * L, int i), (L, i))                                           \
  X(int, lua_checkstack, (lua_State * L, int n), (L, n))                                         \
  X(void, lua_xmove, (lua_State * from, lua_State * to, int n), (from, to, n))                   \
  X(int, lua_isnumber, (lua_State * L, int i), (L, i))                                           \
  X(int, lua_isstring, (lua_State * L, int i), (L, i))                                           \
  X(int, lua_iscfunction, (lua_State * L, int i), (L, i))                                        \
  X(int, lua_isuserdata, (lua_State * L, int i), (L, i))                                         \
  X(int, lua_type, (lua_State * L, int i), (L, i))                                               \
  X(const char*, lua_typename, (lua_State * L, int t), (L, t))                                   \
  X(int, lua_equal, (lua_State * L, int a, int b), (L, a, b))                                    \
  X(int, lua_rawequal, (lua_State * L, int a, int b), (L, a, b))                                 \
  X(int, lua_lessthan, (lua_State * L, int a, int b), (L, a, b))                                 \
  X(lua_Number, lua_tonumber, (lua_State * L, int i), (L, i))                                    \
  X(lua_Integer, lua_tointeger, (lua_State * L, int i), (L, i))                                  \
  X(int, lua_toboolean, (lua_State * L, int i), (L, i))                                          \
  X(const char*, lua_tolstring, (lua_State * L, int i, size_t* len), (L, i, len))                \
  X(size_t, lua_objlen, (lua_State * L, int i), (L, i))                                          \
  X(lua_CFunction, lua_tocfunction, (lua_State * L, int i), (L, i))                              \
  X(void*, lua_touserdata, (lua_State * L, int i), (L, i))                                       \
  X(lua_State*, lua_tothread, (lua_State * L, int i), (L, i))                                    \
  X(const void*, lua_topointer, (lua_State * L, int i), (L, i))                                  \
  X(void, lua_pushnil, (lua_State * L), (L))                                                     \
  X(void, lua_pushnumber, (lua_State * L, lua_Number n), (L, n))                                 \
  X(void, lua_pushinteger, (lua_State * L, lua_Integer n), (L, n))                               \
  X(void, lua_pushlstring, (lua_State * L, const char* s, size_t len), (L, s, len))              \
  X(void, lua_pushstring, (lua_State * L, const char* s), (L, s))                                \
  X(const char*, lua_pushvfstring, (lua_State * L, const char* fmt, va_list ap), (L, fmt, ap))   \
  X(void, lua_pushcclosure, (lua_State * L, lua_CFunction f, int n), (L, f, n))                  \
  X(void, lua_pushboolean, (lua_State * L, int b), (L, b))                                       \
  X(void, lua_pushlightuserdata, (lua_State * L, void* p), (L, p))                               \
  X(int, lua_pushthread, (lua_State * L), (L))                                                   \
  X(void, lua_gettable, (lua_State * L, int i), (L, i))                                          \
  X(void, lua_getfield, (lua_State * L, int i, const char* k), (L, i, k))                        \
  X(void, lua_rawget, (lua_State * L, int i), (L, i))                                            \
  X(void, lua_rawgeti, (lua_State * L, int i, int n), (L, i, n))                                 \
  X(void, lua_createtable, (lua_State * L, int narr, int nrec), (L, narr, nrec))                 \
  X(void*, lua_newuserdata, (lua_State * L, size_t size), (L, size))                             \
  X(int, lua_getmetatable, (lua_State * L, int i), (L, i))                                       \
  X(void, lua_getfenv, (lua_State * L, int i), (L, i))                                           \
  X(void, lua_settable, (lua_State * L, int i), (L, i))                                          \
  X(void, lua_setfield, (lua_State * L, int i, const char* k), (L, i, k))                        \
  X(void, lua_rawset, (lua_State * L, int i), (L, i))                                            \
  X(void, lua_rawseti, (lua_State * L, int i, int n), (L, i, n))                                 \
  X(int, lua_setmetatable, (lua_State * L, int i), (L, i))                                       \
  X(int, lua_setfenv, (lua_State * L, int i), (L, i))                                            \
  X(void, lua_call, (lua_State * L, int nargs, int nresults), (L, nargs, nresults))              \
  X(int, lua_pcall, (lua_State * L, int nargs, int nresults, int errfunc),                       \
    (L, nargs, nresults, errfunc))                                                               \
  X(int, lua_cpcall, (lua_State * L, lua_CFunction f, void* ud), (L, f, ud))                     \
  X(int, lua_load, (lua_State * L, lua_Reader reader, void* data, const char* chunkname),        \
    (L, reader, data, chunkname))                                                                \
  X(int, lua_dump, (lua_State * L, lua_Writer writer, void* data), (L, writer, data))            \
  X(int, lua_yield, (lua_State * L, int nresults), (L, nresults))                                \
  X(int, lua_resume, (lua_State * L, int narg), (L, narg))                                       \
  X(int, lua_status, (lua_State * L), (L))                                                       \
  X(int, lua_gc, (lua_State * L, int what, int data), (L, what, data))                           \
  X(int, lua_error, (lua_State * L), (L))                                                        \
  X(int, lua_next, (lua_State * L, int i), (L, i))                                               \
  X(void, lua_concat, (lua_State * L, int n), (L, n))                                            \
  X(lua_Alloc, lua_getallocf, (lua_State * L, void** ud), (L, ud))                               \
  X(void, lua_setallocf, (lua_State * L, lua_Alloc f, void* ud), (L, f, ud))                     \
  X(void, lua_setlevel, (lua_State * from, lua_State * to), (from, to))                          \
  X(int, lua_getstack, (lua_State * L, int level, lua_Debug * ar), (L, level, ar))               \
  X(int, lua_getinfo, (lua_State * L, const char* what, lua_Debug* ar), (L, what, ar))           \
  X(const char*, lua_getlocal, (lua_State * L, const lua_Debug* ar, int n), (L, ar, n))          \
  X(const char*, lua_setlocal, (lua_State * L, const lua_Debug* ar, int n), (L, ar, n))          \
  X(const char*, lua_getupvalue, (lua_State * L, int f, int n), (L, f, n))                       \
  X(const char*, lua_setupvalue, (lua_State * L, int f, int n), (L, f, n))                       \
  X(int, lua_sethook, (lua_State * L, lua_Hook f, int mask, int count), (L, f, mask, count))     \
  X(lua_Hook, lua_gethook, (lua_State * L), (L))                                                 \
  X(int, lua_gethookmask, (lua_State * L), (L))                                                  \
  X(int, lua_gethookcount, (lua_State * L), (L))                                                 \
  X(void, luaL_openlib, (lua_State * L, const char* name, const luaL_Reg* l, int nup),           \
    (L, name, l, nup))                                                                           \
  X(void, luaL_register, (lua_State * L, const char* name, const luaL_Reg* l), (L, name, l))     \
  X(int, luaL_getmetafield, (lua_State * L, int obj, const char* e), (L, obj, e))                \
  X(int, luaL_callmeta, (lua_State * L, int obj, const char* e), (L, obj, e))                    \
  X(int, luaL_typerror, (lua_State * L, int narg, const char* tname), (L, narg, tname))          \
  X(int, luaL_argerror, (lua_State * L, int narg, const char* msg), (L, narg, msg))              \
  X(const char*, luaL_checklstring, (lua_State * L, int narg, size_t* len), (L, narg, len))      \
  X(const char*, luaL_optlstring, (lua_State * L, int narg, const char* d, size_t* len),         \
    (L, narg, d, len))                                                                           \
  X(lua_Number, luaL_checknumber, (lua_State * L, int narg), (L, narg))                          \
  X(lua_Number, luaL_optnumber, (lua_State * L, int narg, lua_Number d), (L, narg, d))           \
  X(lua_Integer, luaL_checkinteger, (lua_State * L, int narg), (L, narg))                        \
  X(lua_Integer, luaL_optinteger, (lua_State * L, int narg, lua_Integer d), (L, narg, d))        \
  X(void, luaL_checkstack, (lua_State * L, int sz, const char* msg), (L, sz, msg))               \
  X(void, luaL_checktype, (lua_State * L, int narg, int t), (L, narg, t))                        \
  X(void, luaL_checkany, (lua_State * L, int narg), (L, narg))                                   \
  X(int, luaL_newmetatable, (lua_State * L, const char* tname), (L, tname))                      \
  X(void*, luaL_checkudata, (lua_State * L, int ud, const char* tname), (L, ud, tname))          \
  X(void, luaL_where, (lua_State * L, int level), (L, level))                                    \
  X(int, luaL_checkoption, (lua_State * L, int narg, const char* def, const char* const lst[]),  \
    (L, narg, def, lst))                                                                         \
  X(int, luaL_ref, (lua_State * L, int t), (L, t))                                               \
  X(void, luaL_unref, (lua_State * L, int t, int ref), (L, t, ref))                              \
  X(int, luaL_loadfile, (lua_State * L, const char* filename), (L, filename))                    \
  X(int, luaL_loadfilex, (lua_State * L, const char* filename, const char* mode),                \
    (L, filename, mode))                                                                         \
  X(int, luaL_loadbuffer, (lua_State * L, const char* buff, size_t sz, const char* name),        \
    (L, buff, sz, name))                                                                         \
  X(int, luaL_loadstring, (lua_State * L, const char* s), (L, s))                                \
  X(lua_State*, luaL_newstate, (void), ())                                                       \
  X(const char*, luaL_gsub, (lua_State * L, const char* s, const char* p, const char* r),        \
    (L, s, p, r))                                                                                \
  X(const char*, luaL_findtable, (lua_State * L, int idx, const char* fname, int szhint),        \
    (L, idx, fname, szhint))

#define MOX_DECLARE_LUA_API(ret, name, params, args) ret name params;
extern "C" {
MOX_LUA_API(MOX_DECLARE_LUA_API)
const char* lua_pushfstring(lua_State* L, const char* fmt, ...);
int luaL_error(lua_State* L, const char* fmt, ...);
// Not forwarded: bound by the dynamic linker to the host's own export on first call.
int lua_loadx(lua_State* L, lua_Reader reader, void* data, const char* chunkname, const char* mode);
}
#undef MOX_DECLARE_LUA_API

// The usual 5.1 macros, as inline functions.
inline void lua_pop(lua_State* L, int n) { lua_settop(L, -n - 1); }
inline void lua_newtable(lua_State* L) { lua_createtable(L, 0, 0); }
inline void lua_pushcfunction(lua_State* L, lua_CFunction f) { lua_pushcclosure(L, f, 0); }
inline const char* lua_tostring(lua_State* L, int i) { return lua_tolstring(L, i, nullptr); }
inline bool lua_isnil(lua_State* L, int i) { return lua_type(L, i) == LUA_TNIL; }
inline bool lua_isnoneornil(lua_State* L, int i) { return lua_type(L, i) <= 0; }
inline bool lua_isfunction(lua_State* L, int i) { return lua_type(L, i) == LUA_TFUNCTION; }
inline bool lua_istable(lua_State* L, int i) { return lua_type(L, i) == LUA_TTABLE; }
inline void lua_getglobal(lua_State* L, const char* k) { lua_getfield(L, LUA_GLOBALSINDEX, k); }
inline void lua_setglobal(lua_State* L, const char* k) { lua_setfield(L, LUA_GLOBALSINDEX, k); }
inline const char* luaL_checkstring(lua_State* L, int n) { return luaL_checklstring(L, n, nullptr); }
