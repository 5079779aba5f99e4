#include "cloud/http.hpp"

// Called through the pointers the library is opened for, never linked: plain declarations.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "platform/openssl_init.hpp"
#include "platform/private_library.hpp"

namespace velotra_desktop_lib::cloud {
namespace {

struct Reason {
  long status;
  std::string_view phrase;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// libcurl and the libraries under it (two TLS stacks, LDAP, SSH, RTMP) are opened at the first
// client, in a scope of their own: linked into the app they joined the global scope that every
// symbol look-up of every library loaded later walks (WebKit's, the GL driver's), and start-up
// took a tenth longer for a library that a recording may never use.
struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

struct LoadedCurl {
  Curl api;
  std::string error;  // empty once every entry point was found and the library initialised
};

const LoadedCurl& loaded_curl() {
  static const LoadedCurl loaded = [] {
    LoadedCurl l;
    // OpenSSL, which curl starts too, is started our way first.
    platform::init_openssl();
    platform::PrivateLibrary library("libcurl.so.4", "the HTTPS client's library");
    library.take(l.api.global_init, "curl_global_init");
    library.take(l.api.easy_init, "curl_easy_init");
    library.take(l.api.easy_setopt, "curl_easy_setopt");
    library.take(l.api.easy_perform, "curl_easy_perform");
    library.take(l.api.easy_getinfo, "curl_easy_getinfo");
    library.take(l.api.easy_cleanup, "curl_easy_cleanup");
    library.take(l.api.easy_strerror, "curl_easy_strerror");
    library.take(l.api.slist_append, "curl_slist_append");
    library.take(l.api.slist_free_all, "curl_slist_free_all");
    l.error = library.error();
    if (!l.error.empty()) return l;
    if (const CURLcode rc = l.api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      l.error = std::string("the HTTPS client's library could not start: ") + l.api.easy_strerror(rc);
    }
    return l;
  }();
  return loaded;
}

// Only once a client exists, which needed the library loaded.
const Curl& curl() { return loaded_curl().api; }

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// What one transfer collects through the callbacks.
struct Transfer {
  CURL* curl = nullptr;
  std::optional<std::size_t> max_body;  // none: the body is never read
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool stopped_after_headers = false;
  bool body_too_large = false;
  // libcurl's own low-speed limit averages over several seconds of samples, so it ends a
  // stall late and cannot tell it from a slow transfer within its window: this ends the
  // transfer once nothing has moved for the whole window.
  std::chrono::steady_clock::duration stall_window{};
  std::chrono::steady_clock::time_point last_moved = std::chrono::steady_clock::now();
  curl_off_t moved = 0;
  bool stalled = false;
};

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto& t = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != t.moved) {
    t.moved = dlnow + ulnow;
    t.last_moved = now;
    return 0;
  }
  if (now - t.last_moved < t.stall_window) return 0;
  t.stalled = true;
  return 1;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  t.last_moved = std::chrono::steady_clock::now();  // the reply's head moves too
  if (line.starts_with("HTTP/")) {
    t.headers.clear();  // a new reply (after an interim 1xx)
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl().easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    t.status = status;
    // An interim 1xx reply is followed by the real one.
    if (status >= 200 && (!t.max_body || !is_success(status))) {
      t.stopped_after_headers = true;
      return 0;  // ends the transfer before the body
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.max_body) return 0;  // the head ended the transfer already
  if (t.body.size() + n > *t.max_body) {
    t.body_too_large = true;
    return 0;
  }
  t.body.append(data, n);
  return n;
}

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  std::string origin;
  std::array<char, CURL_ERROR_SIZE> error{};
  std::chrono::milliseconds stall_window{};
  ~Handle() {
    if (curl != nullptr) cloud::curl().easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

base::Result<HttpClient, std::string> HttpClient::create(const CloudConfig& config) {
  if (const auto& library = loaded_curl(); !library.error.empty()) return base::fail(library.error);
  auto handle = std::make_unique<Handle>();
  handle->curl = curl().easy_init();
  if (handle->curl == nullptr) return base::fail(std::string("the HTTPS client could not be created"));
  handle->origin = config.service_origin;
  CURL* c = handle->curl;
  const char* protocols = plain_http_allowed(config) ? "http,https" : "https";
  // Command threads and runtime threads share the process: no signals for name look-ups.
  CURLcode rc = curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_ERRORBUFFER, handle->error.data());
  if (rc == CURLE_OK && config.ca_file) rc = curl().easy_setopt(c, CURLOPT_CAINFO, config.ca_file->c_str());
  if (rc == CURLE_OK)
    rc = curl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_deadline.count()));
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  handle->stall_window = config.stall_window;
  if (rc != CURLE_OK) return base::fail(std::string(curl().easy_strerror(rc)));
  return HttpClient(std::move(handle));
}

base::Result<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request, std::size_t max_body) {
  return perform(request, max_body);
}

base::Result<HttpResponse, HttpFailure> HttpClient::send_for_headers(const HttpRequest& request) {
  return perform(request, std::nullopt);
}

base::Result<HttpResponse, HttpFailure> HttpClient::perform(const HttpRequest& request,
                                                            std::optional<std::size_t> max_body) {
  using Kind = HttpFailure::Kind;
  CURL* c = handle_->curl;
  const std::string& origin = handle_->origin;
  if (!request.url.starts_with(origin) || request.url.size() == origin.size() || request.url[origin.size()] != '/') {
    return base::fail(HttpFailure{Kind::Build, "the request's URL is not under the configured service origin"});
  }

  struct curl_slist* headers = nullptr;
  for (const std::string& line : request.headers) headers = curl().slist_append(headers, line.c_str());
  // No "Expect: 100-continue": the body goes out with the headers, unasked.
  headers = curl().slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> owned(headers, curl().slist_free_all);
  if (headers == nullptr) return base::fail(HttpFailure{Kind::Build, "out of memory"});

  Transfer transfer;
  transfer.curl = c;
  transfer.max_body = max_body;
  transfer.stall_window = handle_->stall_window;
  handle_->error[0] = '\0';
  CURLcode rc = curl().easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // A connection that was never used before cannot be the reused one that libcurl answers
  // by sending the request again; and none is kept after it for another request to reuse.
  const long own_connection = request.method == "GET" ? 0L : 1L;
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_FRESH_CONNECT, own_connection);
  if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_FORBID_REUSE, own_connection);
  if (request.method == "POST") {
    const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
    if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_POST, 1L);
    if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  } else if (request.method == "GET") {
    if (rc == CURLE_OK) rc = curl().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    return base::fail(HttpFailure{Kind::Build, "unsupported method " + request.method});
  }
  if (rc != CURLE_OK) return base::fail(HttpFailure{Kind::Build, curl().easy_strerror(rc)});

  rc = curl().easy_perform(c);
  // The handle keeps no pointer into this call's state.
  curl().easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl().easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl().easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  const std::string detail =
      transfer.stalled
          ? fmt::format("nothing moved for {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(transfer.stall_window).count())
      : handle_->error[0] != '\0' ? handle_->error.data()
                                  : curl().easy_strerror(rc);

  if (transfer.stopped_after_headers) {
    return HttpResponse{transfer.status, std::move(transfer.headers), std::nullopt};
  }
  if (transfer.body_too_large) {
    return base::fail(
        HttpFailure{Kind::Body, fmt::format("error reading response body: larger than {} bytes", *max_body)});
  }
  if (rc != CURLE_OK) {
    // Headers complete and a 2xx status: what failed was the body.
    if (is_success(transfer.status)) {
      return base::fail(HttpFailure{Kind::Body, "error reading response body: " + detail});
    }
    return base::fail(
        HttpFailure{Kind::Transport, fmt::format("error sending request for url ({}): {}", request.url, detail)});
  }
  return HttpResponse{transfer.status, std::move(transfer.headers), std::move(transfer.body)};
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string_view reason_phrase(long status) {
  for (const Reason& r : kReasons) {
    if (r.status == status) return r.phrase;
  }
  return "<unknown status code>";
}

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

}  // namespace velotra_desktop_lib::cloud
