/*
 * Parses absolute URLs with a state machine modelled on the WHATWG basic parser (no base URL),
 * serializes them back, derives origins, and splits form-urlencoded queries. parse_url first
 * repairs UTF-8, trims, and drops tabs and newlines. It then walks the states one byte at a time,
 * ending with an end-of-input step. Hosts go through parse_host, which picks IPv6, an opaque host,
 * or a domain that may turn out to be IPv4. Other components are percent-encoded byte by byte with
 * a per-component encode set. Path segments are gathered in a vector so that ".." can pop one, and
 * joined at the end. href and origin only read the Url fields, except that a blob origin reparses
 * the path. first_query_value decodes the query on each call.
 */
#include "web_url/url.hpp"

#include <array>
#include <cstddef>

namespace web_url {
namespace {

// Sentinel the `at` lambdas return outside the input; being negative, it never equals a byte value
// 0–255.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for hex digits. `| 0x20` lower-cases letters, so 'B' (0x42) becomes 'b' and gives 11.
// Decimal and octal digits take the first branch.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The Encoding Standard's UTF-8 decoder, written back as UTF-8: each maximal bad subpart
// becomes one U+FFFD, as a browser reading the same bytes would give.
std::string utf8_repaired(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  int needed = 0;
  int seen = 0;
  // The allowed range of the next continuation byte. It is narrowed after E0, ED, F0 and F4 to
  // refuse overlong forms, surrogates and values above U+10FFFF, and reset after that first
  // continuation.
  unsigned lower_bound = 0x80;
  unsigned upper_bound = 0xBF;
  // Index of the current sequence's lead byte, so a completed sequence is copied exactly as it was
  // read.
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      start = i;
      if (b < 0x80) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower_bound = 0xA0;
        if (b == 0xED) upper_bound = 0x9F;
        needed = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower_bound = 0x90;
        if (b == 0xF4) upper_bound = 0x8F;
        needed = 3;
      } else {
        out += "\xEF\xBF\xBD";
      }
      continue;
    }
    if (b < lower_bound || b > upper_bound) {
      needed = seen = 0;
      lower_bound = 0x80;
      upper_bound = 0xBF;
      out += "\xEF\xBF\xBD";
      // The loop's ++i then revisits this byte as a new lead. Example: E2 41 gives U+FFFD followed
      // by 'A'.
      --i;  // the byte starts over
      continue;
    }
    lower_bound = 0x80;
    upper_bound = 0xBF;
    if (++seen == needed) {
      out.append(bytes.substr(start, i - start + 1));
      needed = seen = 0;
    }
  }
  // A sequence cut off by the end of input yields one U+FFFD.
  if (needed != 0) out += "\xEF\xBF\xBD";
  return out;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Only "%" followed by two hex digits is decoded. "%4G" or a trailing "%" is copied unchanged.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Controls, DEL and every byte above 0x7E are encoded in every set. Each set then adds its own
// ASCII characters, and Userinfo is the widest.
bool needs_encoding(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  const bool query = b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
  const bool path = query || b == '?' || b == '`' || b == '{' || b == '}';
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query: return query;
    case EncodeSet::SpecialQuery: return query || b == '\'';
    case EncodeSet::Path: return path;
    case EncodeSet::Userinfo:
      return path || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^') || b == '|';
  }
  // Not reached, since every enumerator returns above.
  return true;
}

// Works per byte with upper-case hex: a space becomes "%20", and the two UTF-8 bytes of é become
// "%C3%A9".
void encode_into(std::string& out, char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(c);
  if (needs_encoding(b, set)) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  } else {
    out += c;
  }
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// file has no default port, so it is named separately from the other special schemes.
bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

bool forbidden_host(char c) {
  // The explicit length 17 keeps the leading NUL in the view; built from a plain string literal,
  // the view would end at it.
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::string_view::npos;
}

bool forbidden_domain(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Checked after percent-decoding, so "%2F" in a special host becomes '/' and is refused.
  return forbidden_host(c) || b < 0x20 || c == '%' || b == 0x7F;
}

// Always returns at least one part: "" gives {""}, and "a.b." gives {"a", "b", ""} with the
// trailing empty label kept.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Values above 2^32 only need to stay above it: they are refused either way.
constexpr std::uint64_t kNumberCap = std::uint64_t{1} << 33;

// "0x" or "0X" means hex and any other leading 0 means octal. So "0x1F" is 31, "017" is 15, "08"
// fails on '8', and a bare "0x" reads as 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : in) {
    const bool ok = radix == 16 ? is_hex(c) : radix == 10 ? is_digit(c) : c >= '0' && c <= '7';
    if (!ok) return std::nullopt;
    value = value * radix + static_cast<unsigned>(hex_value(c));
    // Once clamped at 2^33, value * 16 + 15 stays far below 2^64, so arbitrarily long digit
    // strings cannot wrap.
    if (value > kNumberCap) value = kNumberCap;
  }
  return value;
}

// Decides whether a domain must be read as IPv4. One trailing empty label is ignored, and the last
// label must be all digits or a valid hex/octal number. "example.com" is not; "foo.0x10" is, and
// parse_ipv4 then refuses it.
bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  bool digits = !last.empty();
  for (const char c : last) digits = digits && is_digit(c);
  return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  // A single trailing dot is allowed, as in "127.0.0.1.".
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // Every number but the last must fit a byte; the last fills the remaining bytes. With two
  // numbers it has 24 bits, so "0x7f.1" becomes 127.0.0.1.
  const std::size_t last_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// Returns eight 16-bit pieces. `compress` holds the index just past where "::" appeared; the
// pieces read after it are moved to the end below.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // Matches the mid-address case: "::" reserves one zero piece at once, which is why an address
    // with "::" can have at most seven explicit pieces.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth is none of ':', '.' or the end, so it fails
    // below.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const auto digit = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return std::nullopt;
          } else {
            v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Example "1::2": piece 0 is 1, compress is 2, piece 2 is 2, and piece ends at 3. The one
    // piece after compress is swapped into slot 7, giving 1:0:0:0:0:0:0:2.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<std::size_t> compress;
  // best starts at 1 and must be beaten strictly, so a lone zero piece is never compressed and
  // ties keep the earlier run. Example: [1,0,0,2,0,0,0,3] compresses the run at index 4 and gives
  // "[1:0:0:2::3]".
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // At index 0 nothing precedes, so "::" is written; otherwise the previous piece already
      // wrote one ':'. A run reaching the end leaves "1::".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xFU;
      // Leading zero digits are skipped but the last digit always prints, so a zero piece is "0".
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out += kHex[digit];
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

// RFC 3492 decoding, enough to refuse an "xn--" label that no IDNA step could accept: one
// that does not decode, decodes to nothing, or to a control or a surrogate.
bool punycode_label_ok(std::string_view label) {
  constexpr std::uint64_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  constexpr std::uint64_t kMaxCodePoint = 0x10FFFF;
  const auto delimiter = label.rfind('-');
  std::uint64_t length = delimiter == std::string_view::npos ? 0 : delimiter;
  std::size_t in = delimiter == std::string_view::npos ? 0 : delimiter + 1;
  // An empty label, or one that is only the delimiter, has nothing to decode and is refused.
  if (length == 0 && in >= label.size()) return false;
  std::uint64_t n = 0x80, i = 0, bias = 72;
  while (in < label.size()) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint64_t k = kBase;; k += kBase) {
      if (length == 0 && in >= label.size()) return false;
      const char c = label[in++];
      std::uint64_t digit = 0;
      if (c >= 'a' && c <= 'z') {
        digit = static_cast<std::uint64_t>(c - 'a');
      } else if (is_digit(c)) {
        digit = static_cast<std::uint64_t>(c - '0') + 26;
      } else {
        return false;
      }
      i += digit * w;
      // Far past any code point: what follows could only overflow.
      if (i > (kMaxCodePoint + 1) * (length + 1)) return false;
      const std::uint64_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (digit < t) break;
      w *= kBase - t;
      if (w > (kMaxCodePoint + 1) * (length + 1)) return false;
    }
    ++length;
    // Bias adaptation: the first delta is damped by 700 and later ones are halved, then scaled by
    // the number of code points so far.
    std::uint64_t delta = old_i == 0 ? (i - old_i) / kDamp : (i - old_i) / 2;
    delta += delta / length;
    std::uint64_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    bias = k + (kBase - kTMin + 1) * delta / (delta + kSkew);
    n += i / length;
    i %= length;
    // Refuses decoded code points below U+00A0 (ASCII and the C1 controls), surrogates, and
    // anything above U+10FFFF.
    if (n > kMaxCodePoint || (n >= 0xD800 && n <= 0xDFFF) || n < 0xA0) return false;
    ++i;
  }
  return true;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) {
    std::string out;
    for (const char c : input) {
      if (forbidden_host(c)) return std::nullopt;
      encode_into(out, c, EncodeSet::C0Control);
    }
    return out;
  }
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    c = lower(c);
  }
  for (const auto label : split_dots(domain)) {
    // Labels are checked after decoding and lower-casing, so "XN--" and "xn%2D-" are also checked.
    if (label.substr(0, 4) == "xn--" && !punycode_label_ok(label.substr(4))) return std::nullopt;
  }
  for (const char c : domain) {
    if (forbidden_domain(c)) return std::nullopt;
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// The "C|" form is accepted here and rewritten to "C:" when it becomes the first file path
// segment.
bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }

// Percent-encoded dots count as dots in either hex case, because path bytes are compared after
// encoding.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." || s == "%2e%2e" || s == "%2E%2E" ||
         s == "%2e%2E" || s == "%2E%2e";
}

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

std::optional<Url> parse_url(std::string_view raw) {
  // Repairing first means every byte at or above 0x80 that follows belongs to valid UTF-8 and gets
  // percent-encoded byte by byte.
  const std::string repaired = utf8_repaired(raw);
  std::string_view trimmed = repaired;
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
  while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
  std::string in;
  in.reserve(trimmed.size());
  for (const char c : trimmed) {
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }

  Url url;
  // Segments are kept apart until the end so that ".." can drop the previous one.
  std::vector<std::string> path;
  bool opaque = false;
  bool special = false;
  std::string buffer;
  // Set after the first '@', so a later '@' is treated as part of the credentials.
  bool at_sign_seen = false;
  // While inside brackets, ':' belongs to an IPv6 address and does not start the port.
  bool inside_brackets = false;
  // The first ':' in userinfo divides username from password; later colons are encoded into the
  // password.
  bool password_token_seen = false;
  State state = State::SchemeStart;
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < n ? static_cast<unsigned char>(in[i]) : kEof; };

  // Runs one step past the last byte with c == kEof, so each state sees the end. A state that
  // hands that step on with --p gets it again in the next state.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    // A backslash ends the host only for special schemes.
    const bool ends_host = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    switch (state) {
      case State::SchemeStart:
        // Without a base URL, text that does not begin with a scheme is no URL.
        if (!is_alpha(c)) return std::nullopt;
        buffer += lower(static_cast<char>(c));
        state = State::Scheme;
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          special = is_special(url.scheme);
          if (url.scheme == "file") {
            state = State::File;
          } else if (special) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            opaque = true;
            state = State::OpaquePath;
          }
        } else {
          return std::nullopt;
        }
        break;
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (const char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (ends_host) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Rewinds to the first byte after the last '@' (or the authority's start), so Host
          // rereads that text.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, special);
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::Port;
        } else if (ends_host) {
          --p;
          // Special schemes need a non-empty host; a non-special one may have an empty host.
          if (special && buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, special);
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (ends_host) {
          if (!buffer.empty()) {
            std::uint32_t value = 0;
            for (const char d : buffer) {
              value = value * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked per digit, so a long digit string fails before it can overflow.
              if (value > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) != static_cast<std::uint16_t>(value))
              url.port = static_cast<std::uint16_t>(value);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::File:
        // A file URL always has a host, empty unless FileHost sets one.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // "file://C:/": the drive letter is the path's first segment; the buffer carries it there.
            state = State::Path;
          } else {
            if (!buffer.empty()) {
              url.host = parse_host(buffer, true);
              if (!url.host) return std::nullopt;
              // "localhost" is normalized to the empty host.
              if (*url.host == "localhost") url.host = "";
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        // For special schemes the leading '/' or '\' is consumed here; any other byte is reread as
        // the path's first byte.
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path: {
        const bool separator = c == '/' || (special && c == '\\');
        if (c == kEof || separator || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            const bool keep_drive = url.scheme == "file" && path.size() == 1 && path[0].size() == 2 &&
                                    is_alpha(path[0][0]) && path[0][1] == ':';
            if (!path.empty() && !keep_drive) path.pop_back();
            if (!separator) path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!separator) path.emplace_back();
          } else {
            // "C|" as the first file segment becomes "C:".
            if (url.scheme == "file" && path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // Bytes are encoded as they arrive, so the ".." checks above compare encoded text.
          encode_into(buffer, static_cast<char>(c), EncodeSet::Path);
        }
        break;
      }
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // An opaque path encodes only controls and non-ASCII bytes.
          encode_into(url.path, static_cast<char>(c), EncodeSet::C0Control);
        }
        break;
      case State::Query:
        if (c == '#' || c == kEof) {
          // The query is encoded in one pass at '#' or the end; special schemes also encode the
          // apostrophe.
          for (const char b : buffer) encode_into(*url.query, b, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        if (c != kEof) encode_into(*url.fragment, static_cast<char>(c), EncodeSet::Fragment);
        break;
    }
    if (p >= n) break;
  }
  // An opaque path was already written straight into url.path.
  if (!opaque) {
    for (const auto& segment : path) {
      url.path += '/';
      url.path += segment;
    }
  }
  return url;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // Userinfo and '@' appear only when a username or password is non-empty.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    // Only a non-default port is stored, so the default never appears here.
    if (port) out += ":" + std::to_string(*port);
  } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without the "/." a path beginning "//" would read back as a host.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL takes the origin of the http or https URL in its path; any other inner URL gives
    // "null".
    auto inner = parse_url(path);
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "file" || !is_special(scheme)) return "null";
  std::string out = scheme + "://" + host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view part) {
    std::string spaced(part);
    for (char& c : spaced) {
      // '+' is replaced before decoding, so "%2B" stays a literal '+'.
      if (c == '+') c = ' ';
    }
    // Repairing after decoding turns escaped invalid bytes into U+FFFD.
    return utf8_repaired(percent_decode(spaced));
  };
  for (;;) {
    const auto amp = query.find('&');
    const auto sequence = query.substr(0, amp);
    if (!sequence.empty()) {
      const auto eq = sequence.find('=');
      // A sequence without '=' gets an empty value. "a=1&&b" gives ("a","1") and ("b",""); the
      // empty middle sequence is skipped.
      pairs.emplace_back(decode(sequence.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : decode(sequence.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) return pairs;
    query.remove_prefix(amp + 1);
  }
}

// The whole query is decoded again on each call. The first pair whose decoded name equals `key`
// exactly wins, and a URL with no query gives none.
std::optional<std::string> first_query_value(const Url& url, std::string_view key) {
  if (!url.query) return std::nullopt;
  for (auto& [name, value] : parse_form_urlencoded(*url.query)) {
    if (name == key) return std::move(value);
  }
  return std::nullopt;
}

}  // namespace web_url
