// The host executable's binary contract with the loader: what .symtab defines, what the dynamic
// table exports, the fixed load address and the static C++ runtime.
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "host_process.h"

namespace {

using testhost::command_output;
using testhost::host_exe;

// Symbol name -> nm type letter, for the defined symbols in `nm_output`.
std::map<std::string, char> defined_symbols(const std::string& nm_output) {
  // A defined symbol has three fields, address, type and name. An undefined one has no address, so
  // its two words fill address and type, reading the name fails and the line is dropped. If a name
  // occurs more than once, as local symbols may, the last line decides its type.
  std::map<std::string, char> symbols;
  std::istringstream lines(nm_output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name && type.size() == 1 && type != "U" && type != "w") {
      symbols[name] = type[0];
    }
  }
  return symbols;
}

// The Lua API functions that the symbol table has to define. The set is built on the first call
// and shared by later ones, so the returned reference stays valid. Being a set, it swallows a name
// listed twice; the count of 110 in the test below exposes that, as well as a name that was
// dropped.
const std::set<std::string>& lua_api_names() {
  static const std::set<std::string> names = [] {
    std::istringstream words(
        "lua_newstate lua_close lua_newthread lua_atpanic lua_gettop lua_settop lua_pushvalue "
        "lua_remove lua_insert lua_replace lua_checkstack lua_xmove lua_isnumber lua_isstring "
        "lua_iscfunction lua_isuserdata lua_type lua_typename lua_equal lua_rawequal "
        "lua_lessthan lua_tonumber lua_tointeger lua_toboolean lua_tolstring lua_objlen "
        "lua_tocfunction lua_touserdata lua_tothread lua_topointer lua_pushnil lua_pushnumber "
        "lua_pushinteger lua_pushlstring lua_pushstring lua_pushvfstring lua_pushfstring "
        "lua_pushcclosure lua_pushboolean lua_pushlightuserdata lua_pushthread lua_gettable "
        "lua_getfield lua_rawget lua_rawgeti lua_createtable lua_newuserdata lua_getmetatable "
        "lua_getfenv lua_settable lua_setfield lua_rawset lua_rawseti lua_setmetatable "
        "lua_setfenv lua_call lua_pcall lua_cpcall lua_load lua_dump lua_yield lua_resume "
        "lua_status lua_gc lua_error lua_next lua_concat lua_getallocf lua_setallocf "
        "lua_setlevel lua_getstack lua_getinfo lua_getlocal lua_setlocal lua_getupvalue "
        "lua_setupvalue lua_sethook lua_gethook lua_gethookmask lua_gethookcount luaL_openlib "
        "luaL_register luaL_getmetafield luaL_callmeta luaL_typerror luaL_argerror "
        "luaL_checklstring luaL_optlstring luaL_checknumber luaL_optnumber luaL_checkinteger "
        "luaL_optinteger luaL_checkstack luaL_checktype luaL_checkany luaL_newmetatable "
        "luaL_checkudata luaL_where luaL_error luaL_checkoption luaL_ref luaL_unref "
        "luaL_loadfile luaL_loadfilex luaL_loadbuffer luaL_loadstring luaL_newstate luaL_gsub "
        "luaL_findtable lua_loadx");
    std::set<std::string> set;
    for (std::string name; words >> name;) set.insert(name);
    return set;
  }();
  return names;
}

// nm runs without demangling, so the keys are the mangled names, which encode the parameter types
// too: a changed signature makes the lookup fail just as a missing function does.
TEST(HostSymbols, SymtabDefinesTheEngineFunctionsAndWords) {
  const auto symbols = defined_symbols(command_output("nm " + host_exe()));
  // The second string lists the accepted nm letters, and one match is enough. T is global code. TW
  // also takes a weak symbol, which is how compilers usually emit template instantiations. BD
  // takes a global variable in either zero-initialised or initialised data. A lower-case letter
  // means a local symbol and is refused.
  const std::map<std::string, std::string> engine = {
      {"_ZN3dsl12LuaInterface8newstateEbbNS0_10AllocationE", "T"},
      {"_ZN11Application6updateEv", "T"},
      {"_ZN3dsl8xmlparse13node_from_xmlERNS_4NodeEPKcRKm", "T"},
      {"_ZN3dsl14LoadingTracker8_db_nameE", "BD"},
      {"_ZN3dsl14LoadingTracker8_db_typeE", "BD"},
      {"_ZN3dsl7ArchiveC1ERKNSt3__112basic_stringIcNS1_11char_traitsIcEENS1_9allocatorIcEEEEPNS_"
       "9DataStoreExxbx", "T"},
      {"_ZN3dsl7Archive16checked_read_rawEPhm", "T"},
      {"_ZN3dsl7ArchiveD1Ev", "T"},
      // The asset engine: the five opening functions (template instantiations), the scripts'
      // DB object, the file layer and the image-parser registry.
      {"_ZN3dsl2DB8try_openIFiRKNS_7SortMapINS_5DBExt3KeyEjNSt3__14lessIS4_EENS_9AllocatorEEEiiEE"
       "ENS_7ArchiveENS_8idstringESE_RKT_RKNS_9TransportE", "TW"},
      {"_ZN3dsl2DB8try_openIN5sound15EnglishResolverEEENS_7ArchiveENS_8idstringES5_RKT_RKNS_"
       "9TransportE", "TW"},
      {"_ZN3dsl2DB8try_openINS_16LanguageResolverEEENS_7ArchiveENS_8idstringES4_RKT_RKNS_"
       "9TransportE", "TW"},
      {"_ZN3dsl2DB8try_openINS_21PropertyMatchResolverEEENS_7ArchiveENS_8idstringES4_RKT_RKNS_"
       "9TransportE", "TW"},
      {"_ZN3dsl2DB26try_open_from_bottom_layerIFiRKNS_7SortMapINS_5DBExt3KeyEjNSt3__14lessIS4_EE"
       "NS_9AllocatorEEEiiEEENS_7ArchiveENS_8idstringESE_RKT_RKNS_9TransportE", "TW"},
      {"_ZN3dsl6MainDB11add_membersEP9lua_State", "T"},
      {"_ZN3dsl6MainDB10script_hasENS_6LuaArgES1_", "T"},
      {"_ZN3dsl6MainDB10parse_argsENS_6LuaArgES1_", "T"},
      {"_ZNK3dsl15FileSystemStack4openERKNSt3__112basic_stringIcNS1_11char_traitsIcEENS1_"
       "9allocatorIcEEEE", "T"},
      {"_ZN3dsl18GeneralImageParser15register_parserERKNSt3__112basic_stringIcNS1_11char_traits"
       "IcEENS1_9allocatorIcEEEEPFbRNS_7ArchiveEEPFPNS_11ImageParserEvE", "T"},
      {"_ZNK3dsl11ImageParser7is_typeEj", "T"},
      {"_ZNK3dsl11ImageParser7type_idEv", "T"},
  };
  for (const auto& [name, types] : engine) {
    const auto found = symbols.find(name);
    // A missing name has to stop the test, because the next line reads through the iterator. A
    // wrong type does not, so several of those can be reported in one run.
    ASSERT_NE(found, symbols.end()) << name;
    EXPECT_NE(types.find(found->second), std::string::npos) << name << " has type " << found->second;
  }
}

// Stricter than the engine table above: each function must be a global T symbol, so a weak or
// local definition fails.
TEST(HostSymbols, SymtabDefinesTheWholeLuaApi) {
  const auto symbols = defined_symbols(command_output("nm " + host_exe()));
  // Guards the list itself. Without it, a name lost from the list would just go unchecked.
  EXPECT_EQ(lua_api_names().size(), 110u);
  for (const std::string& name : lua_api_names()) {
    const auto found = symbols.find(name);
    ASSERT_NE(found, symbols.end()) << name;
    EXPECT_EQ(found->second, 'T') << name;
  }
}

// Being in .symtab does not make a function visible to the dynamic linker. The test keeps these
// two apart: the whole API is defined, yet an add-on can link against lua_loadx alone, as the
// native probe of these tests does.
TEST(HostSymbols, DynamicTableExportsOnlyLuaLoadx) {
  const auto symbols = defined_symbols(command_output("nm -D --defined-only " + host_exe()));
  std::set<std::string> engine_exports;
  for (const auto& [name, type] : symbols) {
    // Other exported symbols are ignored. The first condition catches lua_ and luaL_ names alike;
    // the second finds mangled names from the dsl namespace, where 3 is the length of the name.
    if (name.rfind("lua", 0) == 0 || name.find("3dsl") != std::string::npos) {
      engine_exports.insert(name);
    }
  }
  EXPECT_EQ(engine_exports, std::set<std::string>{"lua_loadx"});
}

// A position-independent executable would show the type DYN here. With EXEC the addresses in
// .symtab are the ones the code has at run time, with no load offset to add.
TEST(HostSymbols, IsAFixedAddressExecutable) {
  const std::string header = command_output("readelf -h " + host_exe());
  EXPECT_NE(header.find("EXEC (Executable file)"), std::string::npos) << header;
}

// A C++ runtime linked statically does not appear among the shared libraries that ldd lists. Both
// libc++ names are needed, since libc++.so is not part of the text libc++abi.so.
TEST(HostSymbols, CarriesItsOwnCxxRuntime) {
  const std::string libraries = command_output("ldd " + host_exe());
  for (const char* runtime : {"libc++.so", "libc++abi.so", "libstdc++.so"}) {
    EXPECT_EQ(libraries.find(runtime), std::string::npos) << runtime << " in\n" << libraries;
  }
}

// An unreadable mode file gives an empty mode and fails here. That matters because the test of
// object addresses skips itself for any mode other than nogc64, so a lost record would switch it
// off without notice.
TEST(HostSymbols, RecordsItsLuaJitMode) {
  const std::string mode = testhost::luajit_mode();
  EXPECT_TRUE(mode == "nogc64" || mode == "gc64") << "mode '" << mode << "'";
}

}  // namespace
