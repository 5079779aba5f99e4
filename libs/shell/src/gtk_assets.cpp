/*
 * Serves the app's embedded files to WebKit's custom URI scheme, and decodes the Brotli ones into
 * GBytes, ahead of time where it can. EarlyAssets decodes compressed HTML, JavaScript and CSS on
 * one background thread while the page starts loading. serve_asset first asks that thread's
 * results through take, then decodes on the spot. The mutex-guarded set of asked assets decides
 * which side decodes a file, so no body is handed out twice. Requests that miss the app origin or
 * name no known asset are refused with a GIO error.
 */
#include <brotli/decode.h>

#include <cstdint>
#include <cstring>
#include <system_error>

#include "gtk_parts.hpp"

namespace shell::gtk {

// Returns an owned reference or null. Identity content is wrapped without copying, so it must
// outlive the bytes. Brotli content is decoded into a buffer of exactly decoded_size. Both a
// decoder failure and a size mismatch count as corrupt.
GBytes* asset_body(const EmbeddedAsset& asset) {
  if (asset.encoding == AssetEncoding::Identity) return g_bytes_new_static(asset.content.data(), asset.content.size());
  auto* out = static_cast<std::uint8_t*>(g_try_malloc(asset.decoded_size));
  // g_try_malloc returns null for a zero size, so only a failed nonzero allocation is an error.
  if (out == nullptr && asset.decoded_size != 0) return nullptr;
  std::size_t size = asset.decoded_size;
  if (BrotliDecoderDecompress(asset.content.size(), reinterpret_cast<const std::uint8_t*>(asset.content.data()), &size,
                              out) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.decoded_size) {
    g_free(out);
    return nullptr;
  }
  return g_bytes_new_take(out, size);
}

namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* what, const std::string& path) {
  GError* error = g_error_new(G_IO_ERROR, code, "%s: %s", what, path.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

// The trailing "/" is part of the prefix, so a URI that starts with the origin text but goes on
// with other characters is refused.
bool on_app_origin(const char* uri) {
  if (uri == nullptr) return false;
  const std::string origin = std::string(kAppOrigin) + "/";
  return std::strncmp(uri, origin.c_str(), origin.size()) == 0;
}

// Joins first so the thread can no longer add to ready_. Any bodies nobody took are then released
// here.
EarlyAssets::~EarlyAssets() {
  join();
  for (auto& [asset, body] : ready_) g_bytes_unref(body);
}

void EarlyAssets::start(const std::vector<EmbeddedAsset>& assets) {
  if (thread_.joinable()) return;
  std::vector<const EmbeddedAsset*> todo;
  for (const auto& asset : assets) {
    const std::string_view mime = mime_type_for(asset.path);
    if (asset.encoding == AssetEncoding::Brotli &&
        (mime.starts_with("text/html") || mime.starts_with("text/javascript") || mime.starts_with("text/css"))) {
      todo.push_back(&asset);
    }
  }
  if (todo.empty()) return;
  try {
    // The thread captures this, so the destructor must join before members go away.
    thread_ = std::thread([this, todo = std::move(todo)]() mutable { decode_all(std::move(todo)); });
  } catch (const std::system_error&) {
    // No thread: every file is decoded as it is asked for.
  }
}

void EarlyAssets::decode_all(std::vector<const EmbeddedAsset*> todo) {
  for (const EmbeddedAsset* asset : todo) {
    {
      std::lock_guard lock(mutex_);
      // Skips a file that a request has already asked for, because that request decodes it itself.
      if (asked_.count(asset) != 0) continue;
    }
    GBytes* body = asset_body(*asset);
    if (body == nullptr) continue;  // the asker meets the same failure and answers it
    std::lock_guard lock(mutex_);
    // Checked again after decoding: a request may have arrived meanwhile and decoded its own copy,
    // so this one is dropped.
    if (asked_.count(asset) != 0) {
      g_bytes_unref(body);
    } else {
      ready_[asset] = body;
    }
  }
}

// Marks the asset as asked even on a miss, so the background thread never stores it afterwards. A
// returned body's reference passes to the caller.
GBytes* EarlyAssets::take(const EmbeddedAsset& asset) {
  std::lock_guard lock(mutex_);
  asked_.insert(&asset);
  auto it = ready_.find(&asset);
  if (it == ready_.end()) return nullptr;
  GBytes* body = it->second;
  ready_.erase(it);
  return body;
}

void EarlyAssets::join() {
  if (thread_.joinable()) thread_.join();
}

void serve_asset(WebKitURISchemeRequest* request, const std::vector<EmbeddedAsset>& assets, const std::string& csp,
                 EarlyAssets* early) {
  std::string path =
      webkit_uri_scheme_request_get_path(request) != nullptr ? webkit_uri_scheme_request_get_path(request) : "/";
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* found = nullptr;
  for (const auto& asset : assets) {
    // No break, so if two assets share a path the last one wins.
    if (asset.path == path) found = &asset;
  }
  if (found == nullptr || !on_app_origin(webkit_uri_scheme_request_get_uri(request))) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not found", path);
    return;
  }
  GBytes* body = early != nullptr ? early->take(*found) : nullptr;
  if (body == nullptr) body = asset_body(*found);
  if (body == nullptr) {
    finish_with_error(request, G_IO_ERROR_INVALID_DATA, "corrupt embedded asset", path);
    return;
  }
  const auto body_size = static_cast<gint64>(g_bytes_get_size(body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  // The memory stream holds its own reference to the bytes, so ours is released here.
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, body_size);
  const std::string mime(mime_type_for(path));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace shell::gtk
