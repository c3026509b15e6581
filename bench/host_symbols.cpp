// One-byte functions and zeroed words under the host's exact names, global like the game's,
// written in top-level assembly because C++ cannot define most of these names itself.
#include "host_symbols.h"

#include "obrix/lua_api.h"

#define MOX_NEWSTATE "_ZN3dsl12LuaInterface8newstateEbbNS0_10AllocationE"
#define MOX_UPDATE "_ZN11Application6updateEv"
#define MOX_NODE_FROM_XML "_ZN3dsl8xmlparse13node_from_xmlERNS_4NodeEPKcRKm"
#define MOX_DB_NAME "_ZN3dsl14LoadingTracker8_db_nameE"
#define MOX_DB_TYPE "_ZN3dsl14LoadingTracker8_db_typeE"

#define MOX_FUNCTION(name) ".globl " name "\n.type " name ",@function\n" name ":\n\tret\n"
#define MOX_WORD(name) ".globl " name "\n.type " name ",@object\n.size " name ",8\n" name ":\n\t.quad 0\n"
#define MOX_LUA_FUNCTION(ret, name, params, args) MOX_FUNCTION(#name)

// The sections are pushed and popped: the compiler keeps track of its own current section.
asm(".pushsection .text\n"
    MOX_FUNCTION(MOX_NEWSTATE) MOX_FUNCTION(MOX_UPDATE) MOX_FUNCTION(MOX_NODE_FROM_XML)
    MOX_LUA_API(MOX_LUA_FUNCTION) MOX_FUNCTION("lua_pushfstring") MOX_FUNCTION("luaL_error")
    ".popsection\n"
    ".pushsection .data\n"
    ".balign 8\n" MOX_WORD(MOX_DB_NAME) MOX_WORD(MOX_DB_TYPE)
    ".popsection\n");

extern "C" {
void mox_bench_newstate() __asm__(MOX_NEWSTATE);
void mox_bench_update() __asm__(MOX_UPDATE);
void mox_bench_node_from_xml() __asm__(MOX_NODE_FROM_XML);
extern const unsigned long long mox_bench_db_name __asm__(MOX_DB_NAME);
extern const unsigned long long mox_bench_db_type __asm__(MOX_DB_TYPE);
}

namespace mox::bench {

namespace {

template <typename Function>
const void* code(Function* function) {
  return reinterpret_cast<const void*>(function);
}

}  // namespace

const std::vector<HostName>& startup_lookups() {
  // The first newstate lookup decides whether the loader starts at all, the next five are
  // those of mox_init_hooks, and the last is dsl::LuaInterface::newstate on its first call.
  static const std::vector<HostName> names = {
      {MOX_NEWSTATE, code(&mox_bench_newstate)},
      {MOX_NEWSTATE, code(&mox_bench_newstate)},
      {MOX_UPDATE, code(&mox_bench_update)},
      {MOX_NODE_FROM_XML, code(&mox_bench_node_from_xml)},
      {MOX_DB_NAME, &mox_bench_db_name},
      {MOX_DB_TYPE, &mox_bench_db_type},
      {MOX_NEWSTATE, code(&mox_bench_newstate)},
  };
  return names;
}

const std::vector<HostName>& lua_api_lookups() {
#define MOX_LUA_NAME(ret, name, params, args) {#name, code(&name)},
  static const std::vector<HostName> names = {
      MOX_LUA_API(MOX_LUA_NAME)
  };
#undef MOX_LUA_NAME
  return names;
}

}  // namespace mox::bench
