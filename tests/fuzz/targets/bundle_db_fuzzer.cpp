// Fuzz target of the bundle database reader: the input holds the files of an assets folder,
// separated by kSeparator: bundle_db.blb, then all_h.bundle, then any number of package
// headers. Every build either raises DatabaseError or gives an index whose every file id is
// found by its key, whose language chains are finite and keep their key, and whose contents
// reads stay inside the data files.
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/DB.h"
#include "fuzz_support.h"

using mox::db::DieselDB;
using mox::db::DslFile;

namespace {

constexpr std::string_view kSeparator = "#MOXFILE#";
constexpr int kBundleDataFiles = 4;  // all_0 .. all_3 exist; higher numbers do not

std::vector<std::string> split(std::string_view input) {
  std::vector<std::string> parts;
  for (;;) {
    const size_t at = input.find(kSeparator);
    parts.emplace_back(input.substr(0, at));
    if (at == std::string_view::npos) return parts;
    input.remove_prefix(at + kSeparator.size());
  }
}

std::string package_name(size_t index) {
  std::string digits = std::to_string(index);
  return std::string(16 - digits.size(), 'p') + digits;
}

void check(const DieselDB& db) {
  const size_t count = db.FileCount();
  if (db.ById(0) != nullptr || db.ById(static_cast<uint32_t>(count + 1)) != nullptr)
    moxfuzz::fail("a file id outside 1..count is found");
  for (uint32_t id = 1; id <= count; ++id) {
    const DslFile* file = db.ById(id);
    if (file == nullptr || file->fileId != id) moxfuzz::fail("file id " + std::to_string(id) + " lost");
    const DslFile* head = db.Find(file->name, file->ext);
    std::set<uint64_t> languages;
    bool seen = false;
    size_t steps = 0;
    for (const DslFile* at = head; at != nullptr; at = at->next) {
      if (++steps > count) moxfuzz::fail("a language chain runs in a circle");
      if (at->Key() != file->Key()) moxfuzz::fail("a language chain mixes keys");
      if (!languages.insert(at->langId).second) moxfuzz::fail("a language appears twice in a chain");
      seen = seen || at == file;
    }
    if (!seen) moxfuzz::fail("file id " + std::to_string(id) + " is not in its key's chain");
    if (!file->Found()) continue;
    std::ifstream stream(file->bundle->path, std::ios::binary);
    if (!stream) continue;
    stream.seekg(0, std::ios::end);
    const uint64_t size = static_cast<uint64_t>(stream.tellg());
    const std::vector<uint8_t> bytes = file->ReadContents(stream);
    if (stream.fail()) continue;
    if (bytes.size() > size || file->offset > size || bytes.size() > size - file->offset)
      moxfuzz::fail("a contents read goes past its data file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  moxfuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = moxfuzz::scratch() + "/db/";
  const std::string assets = root + "assets/";
  moxfuzz::fresh_folder(assets);
  const std::vector<std::string> parts =
      split(std::string_view(reinterpret_cast<const char*>(data), size));
  moxfuzz::write_file(assets + "bundle_db.blb", parts[0]);
  if (parts.size() > 1) moxfuzz::write_file(assets + "all_h.bundle", parts[1]);
  for (size_t i = 2; i < parts.size(); ++i) {
    moxfuzz::write_file(assets + package_name(i) + "_h.bundle", parts[i]);
    moxfuzz::write_file(assets + package_name(i) + ".bundle", std::string(64, 'd'));
  }
  for (int n = 0; n < kBundleDataFiles; ++n)
    moxfuzz::write_file(assets + "all_" + std::to_string(n) + ".bundle", std::string(100 * n, 'a'));
  std::unique_ptr<DieselDB> db;
  try {
    db = std::make_unique<DieselDB>(root);
  } catch (const mox::db::DatabaseError&) {
    return 0;
  }
  check(*db);
  return 0;
}
