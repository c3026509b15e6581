// dsl::DB, its file-system stack and dsl::MainDB: assets found in the bundle database or on
// disk, served through file data stores, and the DB object scripts see.
#include "asset_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "bundle_db.h"
#include "util/idstring_hash.h"

namespace engine {

namespace {

// A file opened read-only, read by position.
class FileDataStore : public dsl::DataStore {
 public:
  // Gives null when the file cannot be opened or measured, and otherwise an owner that closes the
  // descriptor. The size is taken once here and does not follow later changes to the file.
  static std::unique_ptr<FileDataStore> open(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return nullptr;
    // Seeking to the end yields the size. The file offset stays there, which is harmless because
    // read() passes its own position to pread.
    const off_t end = lseek(descriptor, 0, SEEK_END);
    if (end < 0) {
      ::close(descriptor);
      return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<FileDataStore>(
        new FileDataStore(descriptor, static_cast<std::size_t>(end)));
  }
  ~FileDataStore() override { ::close(descriptor_); }
  FileDataStore(const FileDataStore&) = delete;
  FileDataStore& operator=(const FileDataStore&) = delete;

  std::size_t write(std::uint64_t, const std::uint8_t*, std::size_t) override { return 0; }
  // One pread may deliver less than asked, so the loop continues behind the bytes already read. It
  // stops at end of file or on an error and returns the shorter count, which
  // Archive::checked_read_raw turns into an abort.
  std::size_t read(std::uint64_t position, std::uint8_t* destination,
                   std::size_t count) override {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t got = pread(descriptor_, destination + done, count - done,
                                static_cast<off_t>(position + done));
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    return done;
  }
  // The descriptor stays open until the destructor runs.
  bool close() override { return true; }
  std::size_t size() const override { return size_; }
  // Has to be false: the Archive constructor aborts on an asynchronous store.
  bool is_asynchronous() const override { return false; }
  void set_asynchronous_completion_callback(void*) override {}
  int state() override { return 0; }
  bool good() const override { return true; }

 private:
  FileDataStore(int descriptor, std::size_t size) : descriptor_(descriptor), size_(size) {}
  int descriptor_;
  std::size_t size_;
};

constexpr const char* kDBMetatable = "dsl::MainDB";
const std::uint64_t kEnglish = vldhook::idstring_hash("english", 7);

dsl::Archive not_open(const std::string& name) { return dsl::Archive(name, nullptr, 0, 0, false, 0); }

// Turns a database entry into an archive over its part of the bundle file. A null entry, an entry
// that no bundle header has placed, a bundle that cannot be opened and an offset past the file's
// end all give an archive that is not open.
dsl::Archive archive_of(const BundleEntry* entry) {
  if (entry == nullptr || entry->bundle.empty()) return not_open("");
  std::unique_ptr<FileDataStore> store = FileDataStore::open(entry->bundle);
  if (!store || entry->offset > store->size()) return not_open(entry->bundle);
  // An entry without a known length runs to the end of its bundle: offset 900 in a file of 1000
  // bytes gives 100. A known length that passes the end is not caught here; the Archive
  // constructor aborts on it.
  const std::uint64_t size =
      entry->length_known ? entry->length : store->size() - entry->offset;
  // The archive deletes the store from here on. The size is worked out beforehand because
  // release() leaves the pointer empty.
  return dsl::Archive(entry->bundle, store.release(), static_cast<long long>(entry->offset),
                      static_cast<long long>(size), false, 0);
}

// The result points into the vector passed in, so it is valid only as long as that vector is
// unchanged.
const BundleEntry* with_language(const std::vector<BundleEntry>& copies, std::uint64_t language) {
  for (const BundleEntry& copy : copies) {
    if (copy.language == language) return &copy;
  }
  return nullptr;
}

// With copies in languages 7, 0 and 9, asking for 9 gives the third, while asking for 5 falls back
// to the second. Without a language 0 copy the first one is taken.
const BundleEntry* preferring(const std::vector<BundleEntry>& copies, std::uint64_t language) {
  if (const BundleEntry* copy = with_language(copies, language)) return copy;
  if (const BundleEntry* copy = with_language(copies, 0)) return copy;
  return copies.empty() ? nullptr : &copies.front();
}

// Offers the copies to the resolver sorted by language, each paired with its index in the vector.
// The answer is a place in that sorted map and must be translated back. Languages 9, 0, 5 become
// (0,1), (5,2), (9,0), so answer 0 means copies[1]. SortMap keeps equal keys, so the map has as
// many items as there are copies and the range check below covers both.
const BundleEntry* choose(const std::vector<BundleEntry>& copies, dsl::MapResolver& resolver) {
  dsl::LanguageMap candidates;
  for (std::size_t i = 0; i < copies.size(); ++i)
    candidates.insert(dsl::DBExt::Key{copies[i].language}, static_cast<unsigned int>(i));
  const int chosen = resolver(candidates, 0, static_cast<int>(copies.size()));
  // Catches the resolver's -1 for none as well as an index outside the map.
  if (chosen < 0 || static_cast<std::size_t>(chosen) >= copies.size()) return nullptr;
  return &copies[candidates.items()[static_cast<std::size_t>(chosen)].second];
}
const BundleEntry* choose(const std::vector<BundleEntry>& copies, const sound::EnglishResolver&) {
  return preferring(copies, kEnglish);
}
const BundleEntry* choose(const std::vector<BundleEntry>& copies,
                          const dsl::LanguageResolver& resolver) {
  return preferring(copies, resolver.preferred);
}
// A default-constructed resolver holds 0, which asks for the language-less copy straight away.
const BundleEntry* choose(const std::vector<BundleEntry>& copies,
                          const dsl::PropertyMatchResolver& resolver) {
  return preferring(copies, resolver.property);
}

// The default map resolver: the language-less candidate (the map's first key), else the first.
int first_candidate(const dsl::LanguageMap& candidates, int first, int last) {
  // The map is sorted by language and 0 is the smallest key, so the first place holds a
  // language-less copy if there is one.
  return first < last && !candidates.items().empty() ? first : -1;
}

// The resolver's type selects the choose() overload at compile time. Note the swapped order: this
// takes (ext, name), whereas find() takes (name, ext).
template <typename Resolver>
const BundleEntry* lookup(std::uint64_t ext, std::uint64_t name, const Resolver& resolver) {
  const std::vector<BundleEntry>* copies = BundleDatabase::instance().find(name, ext);
  return copies == nullptr ? nullptr : choose(*copies, resolver);
}

std::uint64_t check_key(lua_State* L, int index) { return check_idstring(L, index); }

int db_has(lua_State* L) {
  // Index 1 is the DB object itself, because scripts call DB:has(ext, name).
  lua_pushboolean(L, main_db().script_has(dsl::LuaArg{L, 2}, dsl::LuaArg{L, 3}));
  return 1;
}

// DB:open(ext, name [, variant]): the bytes, or nil when the archive is not open. A failure
// inside the open (any exception) is reported as a Lua error, raised outside the handler.
int db_open(lua_State* L) {
  const std::uint64_t ext = check_key(L, 2);
  const std::uint64_t name = check_key(L, 3);
  const lua_Integer variant = luaL_optinteger(L, 4, 1);
  // open_asset treats an unknown number as variant 1, so a wrong one has to be refused here.
  luaL_argcheck(L, variant >= 1 && variant <= 5, 4, "variant out of range");
  std::string bytes;
  bool opened = false;
  std::string failure;
  try {
    // The archive lives only inside the try block, so its file is closed before anything is pushed
    // to Lua.
    dsl::Archive archive = open_asset(static_cast<int>(variant), ext, name);
    opened = archive.is_open();
    if (opened) bytes = read_all(archive);
  } catch (const std::exception& e) {
    // Copied because the exception object is gone once the handler ends.
    failure = e.what();
  } catch (...) {
    // The text must not be empty, since a non-empty string is what marks the failure below.
    failure = "exception of a foreign runtime";
  }
  if (!failure.empty()) return luaL_error(L, "asset open failed: %s", failure.c_str());
  if (!opened) {
    lua_pushnil(L);
  } else {
    // The explicit length keeps zero bytes in the asset. An empty asset gives an empty string,
    // which scripts can tell from the nil of one that is not open.
    lua_pushlstring(L, bytes.data(), bytes.size());
  }
  return 1;
}

}  // namespace

dsl::MainDB& main_db() {
  static dsl::MainDB db;
  return db;
}

// Variants 2 to 4 differ only in the resolver, and 5 goes through the bottom-layer function. Any
// other number, 1 included, uses try_open with first_candidate.
dsl::Archive open_asset(int variant, std::uint64_t ext, std::uint64_t name) {
  dsl::DB& db = main_db().db();
  const dsl::Transport transport;
  const dsl::idstring e(ext), n(name);
  switch (variant) {
    case 2: return db.try_open(e, n, sound::EnglishResolver{}, transport);
    case 3: return db.try_open(e, n, dsl::LanguageResolver{}, transport);
    case 4: return db.try_open(e, n, dsl::PropertyMatchResolver{}, transport);
    case 5: return db.try_open_from_bottom_layer(e, n, first_candidate, transport);
    default: return db.try_open(e, n, first_candidate, transport);
  }
}

// Rewinds first, so earlier reads do not matter, and leaves the position at the end. An archive
// with a size but no store would abort in the read, hence the need for an open one.
std::string read_all(dsl::Archive& archive) {
  std::string bytes(archive.size(), '\0');
  archive.seek(0);
  if (!bytes.empty()) archive.checked_read_raw(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size());
  return bytes;
}

void open_db_lib(lua_State* L) {
  // The userdata holds only a pointer to the process-wide object, so collecting it in one Lua
  // state leaves the database alone.
  void* memory = lua_newuserdata(L, sizeof(dsl::MainDB*));
  dsl::MainDB* db = &main_db();
  std::memcpy(memory, &db, sizeof db);
  luaL_newmetatable(L, kDBMetatable);
  lua_newtable(L);
  // Expects the new method table on top of the stack and leaves it there for the __index
  // assignment that follows.
  dsl::MainDB::add_members(L);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  lua_setglobal(L, "DB");
}

}  // namespace engine

namespace dsl {

Archive FileSystemStack::open(const std::string& path) const {
  std::unique_ptr<engine::FileDataStore> store = engine::FileDataStore::open(path);
  if (!store) return engine::not_open(path);
  // Read before release() empties the pointer; the window then covers the whole file from byte 0.
  const auto size = static_cast<long long>(store->size());
  return Archive(path, store.release(), 0, size, false, 0);
}

template <typename Resolver>
Archive DB::try_open(idstring ext, idstring name, const Resolver& resolver, const Transport&) {
  return engine::archive_of(engine::lookup(ext.value(), name.value(), resolver));
}

// Performs the same lookup as try_open, as BundleDatabase keeps a single set of assets.
template <typename Resolver>
Archive DB::try_open_from_bottom_layer(idstring ext, idstring name, const Resolver& resolver,
                                       const Transport&) {
  return engine::archive_of(engine::lookup(ext.value(), name.value(), resolver));
}

// These instantiations emit the symbols for each resolver type. MapResolver is a function type, on
// which const has no effect, so the parameter is spelled without it.
template Archive DB::try_open<MapResolver>(idstring, idstring, MapResolver&,
                                           const Transport&);
template Archive DB::try_open<sound::EnglishResolver>(idstring, idstring,
                                                      const sound::EnglishResolver&,
                                                      const Transport&);
template Archive DB::try_open<LanguageResolver>(idstring, idstring, const LanguageResolver&,
                                                const Transport&);
template Archive DB::try_open<PropertyMatchResolver>(idstring, idstring,
                                                     const PropertyMatchResolver&,
                                                     const Transport&);
template Archive DB::try_open_from_bottom_layer<MapResolver>(idstring, idstring,
                                                             MapResolver&,
                                                             const Transport&);

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winvalid-offsetof"
void DB::check_layout() {
  static_assert(offsetof(DB, file_system_) == kFileSystemOffset, "file-system stack at 184");
}
#pragma clang diagnostic pop

void MainDB::add_members(lua_State* L) {
  // setfield pops the function, so the table is back on top for the next one.
  lua_pushcfunction(L, engine::db_has);
  lua_setfield(L, -2, "has");
  lua_pushcfunction(L, engine::db_open);
  lua_setfield(L, -2, "open");
}

// Asks only whether the database lists the asset. It can be true for one that no bundle header has
// placed, and DB:open then returns nil.
bool MainDB::script_has(LuaArg ext, LuaArg name) {
  const Keys keys = parse_args(ext, name);
  return engine::BundleDatabase::instance().find(keys.name, keys.ext) != nullptr;
}

MainDB::Keys MainDB::parse_args(LuaArg ext, LuaArg name) {
  // Braced initialisers run left to right, so a bad ext is reported before a bad name.
  return Keys{engine::check_key(ext.L, ext.index), engine::check_key(name.L, name.index)};
}

}  // namespace dsl
