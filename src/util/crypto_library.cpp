// Loading libcrypto and resolving the digest functions.
#include "util/crypto_library.h"

#include "util/shared_library.h"

namespace vldhook::Util {

namespace {

// Binds the digest functions of libcrypto at run time: one shared table is filled through this
// callback, and both public lookups go to it, differing only in how they report a failed load.
void resolve(SharedLibrary& library, CryptoLibrary& f) {
  // The string must name the same function as the member beside it; the compiler cannot notice a
  // mismatched pair.
  library.Resolve("OPENSSL_init_crypto", f.OPENSSL_init_crypto);
  library.Resolve("EVP_MD_CTX_new", f.EVP_MD_CTX_new);
  library.Resolve("EVP_MD_CTX_free", f.EVP_MD_CTX_free);
  library.Resolve("EVP_sha256", f.EVP_sha256);
  library.Resolve("EVP_DigestInit_ex", f.EVP_DigestInit_ex);
  library.Resolve("EVP_DigestUpdate", f.EVP_DigestUpdate);
  library.Resolve("EVP_DigestFinal_ex", f.EVP_DigestFinal_ex);
}

const LibraryTable<CryptoLibrary>& library() {
  // Initialisation of a local static runs once even when several hashing threads arrive together,
  // so they all share one table.
  static const LibraryTable<CryptoLibrary> loaded("libcrypto.so.3", "libcrypto", resolve);
  return loaded;
}

}  // namespace

const CryptoLibrary* FindCryptoLibrary(std::string& error) { return library().Find(error); }

const CryptoLibrary& libcrypto() { return library().Get(); }

}  // namespace vldhook::Util
