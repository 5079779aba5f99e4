#include <brotli/decode.h>

#include <cstdint>
#include <cstring>

#include "gtk_parts.hpp"

namespace shell::gtk {

namespace {

// A Brotli asset decoded for one response; null when it does not decode to its size.
GBytes* asset_body(const EmbeddedAsset& asset) {
  if (asset.encoding == AssetEncoding::Identity) return g_bytes_new_static(asset.content.data(), asset.content.size());
  auto* out = static_cast<std::uint8_t*>(g_try_malloc(asset.decoded_size));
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

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* what, const std::string& path) {
  GError* error = g_error_new(G_IO_ERROR, code, "%s: %s", what, path.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

bool on_app_origin(const char* uri) {
  if (uri == nullptr) return false;
  const std::string origin = std::string(kAppOrigin) + "/";
  return std::strncmp(uri, origin.c_str(), origin.size()) == 0;
}

void serve_asset(WebKitURISchemeRequest* request, const std::vector<EmbeddedAsset>& assets, const std::string& csp) {
  std::string path =
      webkit_uri_scheme_request_get_path(request) != nullptr ? webkit_uri_scheme_request_get_path(request) : "/";
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* found = nullptr;
  for (const auto& asset : assets) {
    if (asset.path == path) found = &asset;
  }
  if (found == nullptr || !on_app_origin(webkit_uri_scheme_request_get_uri(request))) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not found", path);
    return;
  }
  GBytes* body = asset_body(*found);
  if (body == nullptr) {
    finish_with_error(request, G_IO_ERROR_INVALID_DATA, "corrupt embedded asset", path);
    return;
  }
  const auto body_size = static_cast<gint64>(g_bytes_get_size(body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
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
