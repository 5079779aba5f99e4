/*
 * Computes SHA-256 through an OpenSSL digest context reached via openssl::api(), either over a
 * byte span in one update or over a file read in 64 KiB chunks and returned as lower-case hex.
 * start() loads the API and opens a context, the caller feeds it, and finish() takes the digest
 * out; the unique_ptr frees the context on every path, early failures included. Every OpenSSL
 * failure is worded "sha256: " plus what failed plus the queued error's text.
 */
#include "platform/digest.hpp"

#include <memory>
#include <vector>

#include "openssl_api.hpp"

namespace platform {
namespace {

// Size of each read in sha256_file(File&); a file larger than this takes several updates, the last
// one partial.
constexpr std::size_t kChunk = 64 * 1024;

// A context exists only once the library is loaded.
const openssl::Api& crypto() { return *openssl::api(); }

// crypto() dereferences the API without a check; this is only reached for contexts that start()
// made after api() succeeded.
struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { crypto().md_ctx_free(ctx); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

// Only the oldest queued error goes into the text, then the whole queue is cleared so that stale
// entries never show up in a later failure's message.
base::Unexpected<std::string> openssl_error(const char* what) {
  std::string text = "sha256: ";
  text += what;
  if (const unsigned long code = crypto().err_get_error(); code != 0) {
    char detail[256];
    crypto().err_error_string_n(code, detail, sizeof detail);
    text += ": ";
    text += detail;
  }
  crypto().err_clear_error();
  return base::fail(std::move(text));
}

// When the library cannot be loaded, the loader's reason is returned with the same "sha256: "
// prefix, and no context is made.
Result<Context> start() {
  std::string why;
  const openssl::Api* api = openssl::api(&why);
  if (api == nullptr) return base::fail("sha256: " + why);
  Context ctx(api->md_ctx_new());
  if (!ctx) return openssl_error("cannot create a digest context");
  if (api->digest_init(ctx.get(), api->sha256(), nullptr) != 1) return openssl_error("cannot start");
  return ctx;
}

// A reported length other than the array's size also fails, so a short result never passes as a
// digest.
Result<Sha256Digest> finish(EVP_MD_CTX* ctx) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (crypto().digest_final(ctx, digest.data(), &length) != 1 || length != digest.size()) {
    return openssl_error("cannot finish");
  }
  return digest;
}

}  // namespace

Result<Sha256Digest> sha256(std::span<const std::uint8_t> bytes) {
  auto ctx = start();
  if (!ctx) return base::fail(std::move(ctx.error()));
  if (crypto().digest_update(ctx->get(), bytes.data(), bytes.size()) != 1) return openssl_error("cannot update");
  return finish(ctx->get());
}

// Two digits per byte, high nibble first: 0xBA becomes "ba", 0x05 becomes "05".
std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

Result<std::string> sha256_file(FileSystem& fs, const Path& path) {
  auto file = fs.open(path, OpenMode::read);
  if (!file) return base::fail(std::move(file.error()));
  return sha256_file(*file);
}

// Reading stops at the first zero-byte read, and a read error is returned as it is; the file is
// closed only after the digest is finished.
Result<std::string> sha256_file(File& file) {
  auto ctx = start();
  if (!ctx) return base::fail(std::move(ctx.error()));
  std::vector<char> buffer(kChunk);
  for (;;) {
    auto n = file.read(buffer);
    if (!n) return base::fail(std::move(n.error()));
    if (*n == 0) break;
    if (crypto().digest_update(ctx->get(), buffer.data(), *n) != 1) return openssl_error("cannot update");
  }
  auto digest = finish(ctx->get());
  if (!digest) return base::fail(std::move(digest.error()));
  (void)file.close();  // read-only: nothing a close error could lose
  return to_hex(*digest);
}

}  // namespace platform
