#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web_url {

// --- WHATWG URL subset (what deep links, the companion's Origin header and event URLs read) ---

// A URL as the WHATWG URL Standard's basic parser leaves it (no base URL). Special schemes
// (http, https, ws, wss, ftp, file) get a domain or IP host, lower-cased and checked for
// forbidden code points; other schemes keep an opaque host as written (percent-encoded where
// the standard encodes), or none.
//
// IDNA is not run: a domain that is not ASCII once percent-decoded is refused, and an
// "xn--" label is kept when it decodes as Punycode, without the Unicode table's validity
// checks (only controls and surrogates are refused). Input that is not UTF-8 is read
// as the standard's UTF-8 decoder reads it (each bad sequence one U+FFFD).
struct Url {
  std::string scheme;  // lower-cased, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;      // serialized host; none when the URL has no authority
  std::optional<std::uint16_t> port;    // none for the scheme's default or no port
  std::string path;                     // serialized path ("/a/b", or the opaque path)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  // The serialization ("href"); `origin()` the ASCII serialization of its origin ("null" for
  // schemes without a tuple origin).
  [[nodiscard]] std::string href() const;
  [[nodiscard]] std::string origin() const;
};

// None when the input is not a valid absolute URL (the standard's failure).
std::optional<Url> parse_url(std::string_view input);

// application/x-www-form-urlencoded: "&"-separated pairs, "+" a space, percent escapes
// decoded, invalid UTF-8 replaced by U+FFFD; empty sequences skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// The value of the first pair with this key (keys compared after decoding), or none.
std::optional<std::string> first_query_value(const Url& url, std::string_view key);

}  // namespace web_url
