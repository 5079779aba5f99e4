#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// Keeps what is written, for a caller that wants the text in memory.
class StringSink final : public Sink {
 public:
  base::Result<void, std::string> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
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
  // The value as json::write gives it, or null when there is none.
  template <typename T>
  void optional(const std::optional<T>& value);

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

namespace detail {
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <typename T>
inline constexpr bool kIsVector = false;
template <typename T, typename A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
}  // namespace detail

// A typed value: booleans, u16/u32/u64, f64 and texts in the writer's own forms, an absent
// optional as null, a vector as an array, anything else through its write_json(Writer&,
// const T&) overload.
template <typename T>
void write(Writer& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out.boolean(value);
  } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint64_t>) {
    out.u64(value);
  } else if constexpr (std::is_same_v<T, double>) {
    out.f64(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out.string(value);
  } else if constexpr (detail::kIsOptional<T>) {
    out.optional(value);
  } else if constexpr (detail::kIsVector<T>) {
    out.begin_array();
    for (const auto& element : value) json::write(out, element);
    out.end_array();
  } else {
    write_json(out, value);
  }
}

template <typename T>
void Writer::optional(const std::optional<T>& value) {
  if (value) {
    json::write(*this, *value);
  } else {
    null();
  }
}

// The compact text of a value json::write takes.
template <typename T>
std::string to_compact(const T& value) {
  std::string out;
  Writer writer(out);
  json::write(writer, value);
  return out;
}

}  // namespace json
