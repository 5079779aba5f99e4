#include "platform/openssl_init.hpp"

#include <dlfcn.h>

#include <type_traits>

#include "openssl_api.hpp"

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
    // Never closed: libcurl, opened later, shares it, and threads may use it until the end.
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = dlerror();
      l.error = std::string("the crypto library could not be loaded: ") + (why != nullptr ? why : kLibrary);
      return l;
    }
    std::string missing;
    const auto take = [&](auto& entry, const char* name) {
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(library, name));
      if (entry == nullptr) missing = name;
    };
    take(l.api.md_ctx_new, "EVP_MD_CTX_new");
    take(l.api.md_ctx_free, "EVP_MD_CTX_free");
    take(l.api.sha256, "EVP_sha256");
    take(l.api.digest_init, "EVP_DigestInit_ex");
    take(l.api.digest_update, "EVP_DigestUpdate");
    take(l.api.digest_final, "EVP_DigestFinal_ex");
    take(l.api.rand_bytes, "RAND_bytes");
    take(l.api.err_get_error, "ERR_get_error");
    take(l.api.err_error_string_n, "ERR_error_string_n");
    take(l.api.err_clear_error, "ERR_clear_error");
    using Init = decltype(&::OPENSSL_init_crypto);
    auto init = reinterpret_cast<Init>(dlsym(library, "OPENSSL_init_crypto"));
    if (init == nullptr) missing = "OPENSSL_init_crypto";
    if (!missing.empty()) {
      l.error = "the crypto library lacks " + missing;
      return l;
    }
    if (init(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) l.error = "the crypto library could not start";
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
