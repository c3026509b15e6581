// libcrypto, loaded at the first hash rather than with the loader: a game whose mods hash
// nothing does not map it at start, and a missing libcrypto costs only the hashes. The OpenSSL
// headers serve for types and constants.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

namespace vldhook::Util {

// The OpenSSL functions the digests use, under their own names.
struct CryptoLibrary {
  decltype(&::OPENSSL_init_crypto) OPENSSL_init_crypto = nullptr;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
  decltype(&::EVP_sha256) EVP_sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex = nullptr;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate = nullptr;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex = nullptr;
};

// The loaded library, or null with the reason in `error`. Loaded once, on the first call of
// either function, by whichever thread makes it; stays until the process ends.
const CryptoLibrary* FindCryptoLibrary(std::string& error);
// The loaded library; throws std::runtime_error with the reason when it is not there.
const CryptoLibrary& libcrypto();

}  // namespace vldhook::Util
