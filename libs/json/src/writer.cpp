/*
 * Streams JSON text either into a caller's string or, through a Sink, in chunks of about 64 KiB.
 * Writer keeps a stack of open levels whose first flag decides where commas go, and after_key_
 * lets the value after key() skip its comma and indentation; callers must pair begin and end calls
 * and call key only while a level is open. Strings are escaped with a byte table and ill-formed
 * UTF-8 is replaced, while doubles go through format_f64's fixed-or-exponent layout. In sink mode
 * finish writes the remaining text and reports the first write error.
 */
#include "json/writer.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/system_error.hpp"
#include "base/utf8.hpp"

namespace json {
namespace {

// Buffer size at which maybe_flush hands text to the sink; the sink constructor reserves 4096
// bytes beyond it for what is appended after the mark is crossed.
constexpr std::size_t kFlushAt = 64 * 1024;

// 0: copied as is; 1: escaped; 2: first byte of a multi-byte sequence (validated).
constexpr std::array<std::uint8_t, 256> kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  // Continuation bytes met without a lead byte are checked the same way as lead bytes.
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
  return t;
}();

}  // namespace

// Loops because write may accept only a prefix; an interrupted call is retried, and any other
// failure returns the system error text, possibly with a prefix already written.
base::Result<void, std::string> FileSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::last_system_error_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes at most 24 bytes to buf, with no terminator, and returns the count. Non-finite values
// become null because JSON has no spelling for them.
std::size_t format_f64(double value, char* buf) {
  if (!std::isfinite(value)) {
    std::memcpy(buf, "null", 4);  // NOLINT(bugprone-not-null-terminated-result): counted bytes
    return 4;
  }
  // Shortest round-trip digits, then laid out by our own rules.
  char sci[32];
  // Gives the shortest digits that read back to the same double: 1920.0 gives "1.92e+03", which
  // the steps below split into a sign, the digits 192 and the exponent 3.
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  char* out = buf;
  if (*p == '-') *out++ = *p++;
  char digits[24];
  std::size_t n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exponent = 0;
  // from_chars rejects a leading '+', so it is skipped; a '-' is parsed as part of the number.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      // For 1920 the exponent 3 needs four integer digits: 192 is padded with one 0, then ".0"
      // follows because no digits remain.
      const std::size_t int_len = static_cast<std::size_t>(exponent) + 1;
      for (std::size_t i = 0; i < int_len; ++i) *out++ = i < n ? digits[i] : '0';
      *out++ = '.';
      if (n > int_len) {
        for (std::size_t i = int_len; i < n; ++i) *out++ = digits[i];
      } else {
        *out++ = '0';
      }
    } else {
      *out++ = '0';
      *out++ = '.';
      // Adds -exponent-1 zeros after "0.": 1e-05 gives four zeros and then the digit, which makes
      // 0.00001.
      for (int i = -1; i > exponent; --i) *out++ = '0';
      for (std::size_t i = 0; i < n; ++i) *out++ = digits[i];
    }
  } else {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      for (std::size_t i = 1; i < n; ++i) *out++ = digits[i];
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    // Writes the exponent's magnitude with no padding after its sign, so 1e-06 comes out as 1e-6.
    out = std::to_chars(out, out + 8, exponent < 0 ? -exponent : exponent).ptr;
  }
  return static_cast<std::size_t>(out - buf);
}

std::string format_f64(double value) {
  char buf[32];
  return std::string(buf, format_f64(value, buf));
}

Writer::Writer(std::string& out, Style style) : out_(&out), style_(style) {}

// In sink mode text collects in own_, which maybe_flush and finish hand to the sink and then
// clear.
Writer::Writer(Sink& sink, Style style) : out_(&own_), sink_(&sink), style_(style) { own_.reserve(kFlushAt + 4096); }

void Writer::append(std::string_view bytes) { out_->append(bytes); }
void Writer::append(char c) { out_->push_back(c); }

// Only strings and closing brackets call this. After the first failed write the buffer is still
// cleared, so later output is dropped instead of piling up, and error_ keeps the first error for
// finish.
void Writer::maybe_flush() {
  if (sink_ == nullptr || out_->size() < kFlushAt) return;
  if (!failed_) {
    if (auto written = sink_->write(*out_); !written) {
      failed_ = true;
      error_ = std::move(written.error());
    }
  }
  out_->clear();
}

void Writer::newline_indent(std::size_t depth) {
  append('\n');
  out_->append(depth * 2, ' ');
}

// Writes nothing right after a key or at top level. Otherwise it writes a comma unless this is the
// level's first item, then, in Indented style, a new line with two spaces per open level.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.first) append(',');
  top.first = false;
  if (style_ == Style::Indented) newline_indent(stack_.size());
}

// Writes its own comma and indentation, then sets after_key_ so the next value adds none.
void Writer::key(std::string_view name) {
  Level& top = stack_.back();
  if (!top.first) append(',');
  top.first = false;
  if (style_ == Style::Indented) newline_indent(stack_.size());
  append('"');
  write_string_body(name);
  append(style_ == Style::Indented ? std::string_view("\": ") : std::string_view("\":"));
  after_key_ = true;
}

void Writer::open(char bracket) {
  before_value();
  append(bracket);
  stack_.push_back(Level{true});
}

void Writer::close(char bracket) {
  // A level that got no item closes on the same line, giving [] and {} even in Indented style.
  const bool empty = stack_.back().first;
  stack_.pop_back();
  if (!empty && style_ == Style::Indented) newline_indent(stack_.size());
  append(bracket);
  maybe_flush();
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

// Copies each run of unchanged bytes with one append. A valid multi-byte sequence joins the run.
// An ill-formed one ends the run, becomes base::kReplacementChar, and skips as many bytes as
// invalid_sequence_length reports.
void Writer::write_string_body(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t cls = kClass[s[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      const std::size_t len = base::utf8_sequence_length(text.substr(i));
      if (len != 0) {
        i += len;
        continue;
      }
      out_->append(text.data() + run, i - run);
      append(base::kReplacementChar);
      i += base::invalid_sequence_length(text.substr(i));
      run = i;
      continue;
    }
    out_->append(text.data() + run, i - run);
    const unsigned char c = s[i];
    switch (c) {
      case '"': append("\\\""); break;
      case '\\': append("\\\\"); break;
      case '\b': append("\\b"); break;
      case '\t': append("\\t"); break;
      case '\n': append("\\n"); break;
      case '\f': append("\\f"); break;
      case '\r': append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        append(std::string_view(esc, 6));
      }
    }
    ++i;
    run = i;
  }
  out_->append(text.data() + run, n - run);
}

void Writer::string(std::string_view text) {
  before_value();
  append('"');
  write_string_body(text);
  append('"');
  maybe_flush();
}

// Numbers, booleans and null never flush; the next string or closing bracket checks the buffer.
void Writer::u64(std::uint64_t value) {
  before_value();
  char buf[24];
  append(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + 24, value).ptr - buf)));
}

void Writer::i64(std::int64_t value) {
  before_value();
  char buf[24];
  append(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + 24, value).ptr - buf)));
}

void Writer::f64(double value) {
  before_value();
  char buf[32];
  append(std::string_view(buf, format_f64(value, buf)));
}

void Writer::boolean(bool value) {
  before_value();
  append(value ? std::string_view("true") : std::string_view("false"));
}

void Writer::null() {
  before_value();
  append("null");
}

// In string mode nothing is written and the call succeeds. In sink mode the rest is written unless
// a write already failed.
base::Result<void, std::string> Writer::finish() {
  if (sink_ != nullptr && !failed_ && !out_->empty()) {
    if (auto written = sink_->write(*out_); !written) {
      failed_ = true;
      error_ = std::move(written.error());
    }
    out_->clear();
  }
  if (failed_) return base::fail(error_);
  return {};
}

// Returns one JSON string literal, with quotes and escapes, built by a compact Writer.
std::string quoted(std::string_view text) {
  std::string out;
  Writer(out).string(text);
  return out;
}

}  // namespace json
