#include "platform/openssl_init.hpp"

#include "openssl_api.hpp"
#include "platform/private_library.hpp"

namespace platform {
namespace openssl {
namespace {

// The library whose API the headers describe: OpenSSL 3 keeps one soname for the series.
constexpr const char* kLibrary = "libcrypto.so.3";

struct Loaded {
  Api api;
  std::string error;  // empty once every entry point was found and the library started
};

const Loaded& loaded() {
  static const Loaded once = [] {
    Loaded l;
    // libcurl, opened later, shares it, and threads may use it until the end.
    PrivateLibrary library(kLibrary, "the crypto library");
    library.take(l.api.md_ctx_new, "EVP_MD_CTX_new");
    library.take(l.api.md_ctx_free, "EVP_MD_CTX_free");
    library.take(l.api.sha256, "EVP_sha256");
    library.take(l.api.digest_init, "EVP_DigestInit_ex");
    library.take(l.api.digest_update, "EVP_DigestUpdate");
    library.take(l.api.digest_final, "EVP_DigestFinal_ex");
    library.take(l.api.rand_bytes, "RAND_bytes");
    library.take(l.api.err_get_error, "ERR_get_error");
    library.take(l.api.err_error_string_n, "ERR_error_string_n");
    library.take(l.api.err_clear_error, "ERR_clear_error");
    decltype(&::OPENSSL_init_crypto) init = nullptr;
    library.take(init, "OPENSSL_init_crypto");
    l.error = library.error();
    if (l.error.empty() && init(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) l.error = "the crypto library could not start";
    return l;
  }();
  return once;
}

}  // namespace

const Api* api(std::string* why) {
  const Loaded& l = loaded();
  if (!l.error.empty()) {
    if (why != nullptr) *why = l.error;
    return nullptr;
  }
  return &l.api;
}

}  // namespace openssl

void init_openssl() { (void)openssl::api(); }

}  // namespace platform
