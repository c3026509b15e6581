// SHA-256 through OpenSSL's EVP interface, and the file and directory digests built on it.
#include "util/util.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "util/crypto_library.h"
#include "util/files.h"

namespace vldhook::Util {

namespace {

struct DigestContextFree {
  decltype(&::EVP_MD_CTX_free) release;
  void operator()(EVP_MD_CTX* context) const { release(context); }
};

// Only "A" to "Z" change, whatever locale the game has set: the order must match digests
// computed on other machines.
unsigned char lower_ascii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

// What a directory is once every link on its path is resolved; the path itself when that
// cannot be worked out.
std::string directory_identity(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? path : resolved.string();
}

// `walking` holds the identities of the directories from the top down to `prefix`: a link
// back into one of them would make the walk endless, so it is not followed.
void collect_paths(std::vector<std::string>& paths, const std::string& prefix, bool toplevel,
                   std::vector<std::string>& walking) {
  const std::vector<std::string> directories = GetDirectoryContents(prefix, true);
  for (const std::string& name : GetDirectoryContents(prefix, false))
    paths.push_back(prefix + name);
  for (const std::string& name : directories) {
    if (name == "." || name == "..") continue;
    if (toplevel && (name == ".hg" || name == ".git")) continue;
    const std::string child = prefix + name + "/";
    std::string identity = directory_identity(child);
    if (std::find(walking.begin(), walking.end(), identity) != walking.end()) continue;
    walking.push_back(std::move(identity));
    collect_paths(paths, child, false, walking);
    walking.pop_back();
  }
}

}  // namespace

std::string bytes_to_hex_string(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

std::string sha256(const std::string& data) {
  const CryptoLibrary& crypto = libcrypto();
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(crypto.EVP_MD_CTX_new(),
                                                         {crypto.EVP_MD_CTX_free});
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context || crypto.EVP_DigestInit_ex(context.get(), crypto.EVP_sha256(), nullptr) != 1 ||
      crypto.EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      crypto.EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throw std::runtime_error("SHA-256 could not be computed");
  }
  return bytes_to_hex_string(std::string(reinterpret_cast<const char*>(digest), length));
}

// Only regular files are read: a named pipe or a device could keep a hashing thread, and with it
// the exit that joins it, waiting for ever.
std::string GetFileHash(const std::string& path) {
  return sha256(sha256(GetRegularFileContents(path)));
}

std::string GetDirectoryHash(const std::string& path) {
  // Entry names are appended straight to the prefix: without its "/" they would name files
  // beside the directory instead of inside it. Names do not enter the digest, so this changes
  // no digest of a path given with its "/".
  std::string prefix = path;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::vector<std::string> paths;
  RecurseDirectoryPaths(paths, prefix, true);
  std::sort(paths.begin(), paths.end(), CompareStringsCaseInsensitive);
  std::string digests;
  digests.reserve(paths.size() * 64);
  for (const std::string& file : paths) digests += sha256(GetRegularFileContents(file));
  return sha256(digests);
}

void RecurseDirectoryPaths(std::vector<std::string>& paths, const std::string& prefix,
                           bool toplevel) {
  std::vector<std::string> walking{directory_identity(prefix)};
  collect_paths(paths, prefix, toplevel, walking);
}

bool CompareStringsCaseInsensitive(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const unsigned char x = lower_ascii(a[i]);
    const unsigned char y = lower_ascii(b[i]);
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // Equal once lowered ("FAQ.html" beside "faq.html"): left there, their order would be the
  // order the file system lists them in, which differs between machines and between copies of
  // one folder, and so would the digest. std::string compares its bytes unsigned.
  return a < b;
}

}  // namespace vldhook::Util
