#include "platform/openssl_init.hpp"

#include <openssl/crypto.h>

namespace platform {

void init_openssl() {
  static const bool started = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)started;
}

}  // namespace platform
