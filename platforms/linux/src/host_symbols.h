// The mangled names of the engine functions and variables the loader uses, in one place: the
// units that resolve them, the start-up walk of .symtab that finds them all at once, and the
// set-up check of moxtool all read them from here.
#pragma once

namespace mox::host_symbols {

// Start-up and the core detours.
inline constexpr char kNewState[] = "_ZN3dsl12LuaInterface8newstateEbbNS0_10AllocationE";
inline constexpr char kUpdate[] = "_ZN11Application6updateEv";
inline constexpr char kNodeFromXml[] = "_ZN3dsl8xmlparse13node_from_xmlERNS_4NodeEPKcRKm";
inline constexpr char kLoadingName[] = "_ZN3dsl14LoadingTracker8_db_nameE";
inline constexpr char kLoadingType[] = "_ZN3dsl14LoadingTracker8_db_typeE";

// The asset detours and what custom entries call.
inline constexpr char kAddMembers[] = "_ZN3dsl6MainDB11add_membersEP9lua_State";
inline constexpr char kScriptHas[] = "_ZN3dsl6MainDB10script_hasENS_6LuaArgES1_";
inline constexpr char kParseArgs[] = "_ZN3dsl6MainDB10parse_argsENS_6LuaArgES1_";
inline constexpr char kFsOpen[] =
    "_ZNK3dsl15FileSystemStack4openERKNSt3__112basic_stringIcNS1_11char_traitsIcEENS1_"
    "9allocatorIcEEEE";
inline constexpr int kTryOpenCount = 5;
inline constexpr const char* kTryOpen[kTryOpenCount] = {
    "_ZN3dsl2DB8try_openIFiRKNS_7SortMapINS_5DBExt3KeyEjNSt3__14lessIS4_EENS_9AllocatorEEEiiEE"
    "ENS_7ArchiveENS_8idstringESE_RKT_RKNS_9TransportE",
    "_ZN3dsl2DB8try_openIN5sound15EnglishResolverEEENS_7ArchiveENS_8idstringES5_RKT_RKNS_"
    "9TransportE",
    "_ZN3dsl2DB8try_openINS_16LanguageResolverEEENS_7ArchiveENS_8idstringES4_RKT_RKNS_"
    "9TransportE",
    "_ZN3dsl2DB8try_openINS_21PropertyMatchResolverEEENS_7ArchiveENS_8idstringES4_RKT_RKNS_"
    "9TransportE",
    "_ZN3dsl2DB26try_open_from_bottom_layerIFiRKNS_7SortMapINS_5DBExt3KeyEjNSt3__14lessIS4_EENS_"
    "9AllocatorEEEiiEEENS_7ArchiveENS_8idstringESE_RKT_RKNS_9TransportE",
};

// The engine's archive, for assets the loader serves.
inline constexpr char kArchiveConstruct[] =
    "_ZN3dsl7ArchiveC1ERKNSt3__112basic_stringIcNS1_11char_traitsIcEENS1_9allocatorIcEEEEPNS_"
    "9DataStoreExxbx";
inline constexpr char kArchiveReadRaw[] = "_ZN3dsl7Archive16checked_read_rawEPhm";
inline constexpr char kArchiveDestroy[] = "_ZN3dsl7ArchiveD1Ev";

// The PNG parser.
inline constexpr char kRegisterParser[] =
    "_ZN3dsl18GeneralImageParser15register_parserERKNSt3__112basic_stringIcNS1_11char_traitsIcEE"
    "NS1_9allocatorIcEEEEPFbRNS_7ArchiveEEPFPNS_11ImageParserEvE";
inline constexpr char kImageIsType[] = "_ZNK3dsl11ImageParser7is_typeEj";
inline constexpr char kImageTypeId[] = "_ZNK3dsl11ImageParser7type_idEv";

// Every name above (the Lua API's names come from its own list).
inline constexpr const char* kAll[] = {
    kNewState,  kUpdate,     kNodeFromXml, kLoadingName, kLoadingType,      kAddMembers,
    kScriptHas, kParseArgs,  kFsOpen,      kTryOpen[0],  kTryOpen[1],       kTryOpen[2],
    kTryOpen[3], kTryOpen[4], kArchiveConstruct, kArchiveReadRaw, kArchiveDestroy,
    kRegisterParser, kImageIsType, kImageTypeId};

}  // namespace mox::host_symbols
