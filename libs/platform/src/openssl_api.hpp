#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

namespace platform::openssl {

// The few entry points of OpenSSL's libcrypto the app uses (hashing and random bytes), from
// the library opened at their first use in a scope of its own: linked into the program, its
// 21,000 relocations and its place in the global scope, which every symbol look-up of the
// libraries after it walks, cost about 6 million instructions before main, for a library
// nothing needs before the window is up.
struct Api {
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::RAND_bytes) rand_bytes = nullptr;
  decltype(&::ERR_get_error) err_get_error = nullptr;
  decltype(&::ERR_error_string_n) err_error_string_n = nullptr;
  decltype(&::ERR_clear_error) err_clear_error = nullptr;
};

// The library's entry points, once it is open and started (without its clean-up at exit);
// null when it could not be, with the reason in `*why`.
const Api* api(std::string* why = nullptr);

}  // namespace platform::openssl
