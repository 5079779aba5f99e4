#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "cloud/config.hpp"

namespace velotra_desktop_lib::cloud {

struct HttpRequest {
  std::string method = "GET";        // "GET" or "POST"
  std::string url;                   // under the configured origin
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // the final reply's, in order
  // Read only by `send`, for a status from 200 to 299; the transfer stops after the headers
  // otherwise, so a failing reply's body is neither waited for nor kept.
  std::optional<std::string> body;

  // The first header of that name, compared without case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpFailure {
  enum class Kind : std::uint8_t {
    Build,      // the request could not be made (a local failure)
    Transport,  // no reply: connection, TLS, sending, reading the headers
    Body,       // a 2xx reply whose body could not be read whole
  };
  Kind kind = Kind::Transport;
  std::string message;
};

// One HTTPS client (a libcurl easy handle) with the library's defaults, except what keeps
// the requests to the configured origin: https only (plain http only for a test config's
// loopback origin), redirects never followed, and no URL outside that origin; and a request
// other than GET always goes out on a connection of its own, never left open for the next.
// libcurl sends a request once more, unasked, when a reused connection closes before the
// first byte of the reply; a POST may have been applied by then, so it gets no connection
// that can be reused, and the failure is the caller's to answer (the upload's retry policy
// is Upload::apply's, in upload.cpp).
class HttpClient {
 public:
  static base::Result<HttpClient, std::string> create(const CloudConfig& config);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // A 2xx body larger than `max_body` bytes is a Body failure.
  base::Result<HttpResponse, HttpFailure> send(const HttpRequest& request, std::size_t max_body);
  // The status and headers alone: the transfer ends once the headers are in, whatever the
  // status, so nothing that follows them (a large body, a connection cut in the body) can
  // fail a request that the reply's head already answered.
  base::Result<HttpResponse, HttpFailure> send_for_headers(const HttpRequest& request);

 private:
  base::Result<HttpResponse, HttpFailure> perform(const HttpRequest& request, std::optional<std::size_t> max_body);
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long status);
// "404 Not Found".
std::string status_text(long status);

}  // namespace velotra_desktop_lib::cloud
