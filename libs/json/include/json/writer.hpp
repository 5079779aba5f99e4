#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace json {

// Where a Writer's bytes go once its buffer fills. The error is the system error text of
// the failed write; a sink stops at its first failure.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<void, std::string> write(std::string_view bytes) = 0;
};

// Writes to an open file descriptor, retrying short writes and EINTR. Does not own it.
class FileSink final : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  base::Result<void, std::string> write(std::string_view bytes) override;

 private:
  int fd_;
};

enum class Style : std::uint8_t { Compact, Indented };

// Shortest text that reads back to `value`, with at least one fractional digit in plain
// notation for decimal exponents -5..15 and d[.ddd]e±x outside it; "null" when not finite.
// Writes into `buf` (at least 32 bytes) and answers the length.
std::size_t format_f64(double value, char* buf);
std::string format_f64(double value);

// An exact JSON writer: the caller gives keys in the order they must appear. Strings are
// written as valid UTF-8 (ill-formed sequences become U+FFFD); only the quotation mark,
// the reverse solidus and control characters are escaped.
class Writer {
 public:
  // Appends to `out`; cannot fail.
  explicit Writer(std::string& out, Style style = Style::Compact);
  // Buffers and hands full buffers to `sink`; finish() flushes the rest.
  Writer(Sink& sink, Style style);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);
  void boolean(bool value);
  void null();
  // The text, or null when there is none.
  void optional_string(const std::optional<std::string>& text);

  // Flushes to the sink; the first write error, if any write failed.
  base::Result<void, std::string> finish();

 private:
  struct Level {
    bool first;
  };
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent(std::size_t depth);
  void append(std::string_view bytes);
  void append(char c);
  void maybe_flush();
  void write_string_body(std::string_view text);

  std::string own_;
  std::string* out_;
  Sink* sink_ = nullptr;
  std::string error_;
  bool failed_ = false;
  Style style_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// The JSON string of a text ("a\"b" for a"b), invalid UTF-8 repaired.
std::string quoted(std::string_view text);

// The compact text of anything with a write_json(Writer&, const T&) overload.
template <typename T>
std::string to_compact(const T& value) {
  std::string out;
  Writer writer(out);
  write_json(writer, value);
  return out;
}

}  // namespace json
