#pragma once

namespace platform {

// Starts OpenSSL without its clean-up at exit: the app exits while detached threads may still
// hash or draw random bytes (an upload, the companion's first token), and a clean-up running
// under them frees what they use. Whoever starts OpenSSL first decides, so every user of it
// here (and the HTTPS client, before its library starts OpenSSL) calls this first; it is
// cheap after the first call.
void init_openssl();

}  // namespace platform
