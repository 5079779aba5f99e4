#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace json {

// A read error: a description in the reader's own words and where the reader stood.
struct Error {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when no position applies
  std::size_t column = 0;  // 1-based byte column

  // "missing field `x` at line 1 column 9"
  [[nodiscard]] std::string display() const;
};

enum class Kind : std::uint8_t {
  Null,
  Boolean,
  Unsigned,  // an integer written without a sign
  Negative,  // an integer written with a minus sign ("-0" included)
  Float,     // a number with a fraction or an exponent, or too large for u64
  String,
  Array,
  Object,
};

struct ParseOptions {
  // Arrays and objects may nest this deep; one more level is an error. Parsing itself
  // never recurses, so this bounds memory, not the stack.
  std::size_t max_depth = 128;
  // Arrays and objects that open deeper than this are checked but not kept: each reads as an
  // empty one at its own position. For a reader that never looks that deep, so that what it
  // would skip costs no memory however deeply it nests.
  std::size_t kept_depth = std::numeric_limits<std::size_t>::max();
};

class Value;
struct Member;

// The parsed form of one JSON text: a flat list of tokens read through nlohmann's SAX
// parser, which keeps what a DOM parse loses (duplicate keys, how a number was written).
// It refers to the text it was parsed from, which must outlive it.
class Document {
 public:
  [[nodiscard]] Value root() const;

  struct Token {
    std::uint8_t tag;   // internal token tag
    std::uint32_t pos;  // bytes consumed when the token was complete
    std::uint32_t a;    // strings: arena offset; containers: index of the end token
    std::uint32_t b;    // strings: length; containers: number of members / elements
    union {
      std::uint64_t u;
      std::int64_t i;
      double d;
      bool flag;
    } num;
  };

 private:
  friend class Value;
  friend class TapeBuilder;
  friend base::Result<Document, Error> parse(std::string_view, const ParseOptions&);
  std::string_view text_;
  std::vector<Token> tokens_;
  std::string arena_;
};

// Parses exactly one JSON value, with only space, tab, LF and CR around it.
base::Result<Document, Error> parse(std::string_view text, const ParseOptions& options = {});

class Value {
 public:
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}

  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }

  [[nodiscard]] bool boolean() const { return token().num.flag; }
  [[nodiscard]] std::uint64_t unsigned_value() const { return token().num.u; }
  [[nodiscard]] std::int64_t negative_value() const { return token().num.i; }
  [[nodiscard]] double float_value() const { return token().num.d; }
  // The number as written, for Float values.
  [[nodiscard]] std::string_view raw_number() const;
  [[nodiscard]] std::string_view string() const;                // String values (escapes decoded)
  [[nodiscard]] std::size_t size() const { return token().b; }  // members or elements

  // A short description of the value for error texts: "map", "integer `-1`", ...
  [[nodiscard]] std::string describe() const;

  [[nodiscard]] Error error(std::string message) const;         // at this value's position
  [[nodiscard]] Error error_at_end(std::string message) const;  // at a container's end

  class MemberIterator {
   public:
    MemberIterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    Member operator*() const;
    MemberIterator& operator++();
    bool operator==(const MemberIterator& other) const { return index_ == other.index_; }

   private:
    const Document* doc_;
    std::uint32_t index_;
  };
  class ElementIterator {
   public:
    ElementIterator(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    Value operator*() const { return Value(doc_, index_); }
    ElementIterator& operator++();
    bool operator==(const ElementIterator& other) const { return index_ == other.index_; }

   private:
    const Document* doc_;
    std::uint32_t index_;
  };
  template <typename It>
  struct Range {
    It b, e;
    It begin() const { return b; }
    It end() const { return e; }
  };
  [[nodiscard]] Range<MemberIterator> members() const;
  [[nodiscard]] Range<ElementIterator> elements() const;

 private:
  [[nodiscard]] const Document::Token& token() const { return doc_->tokens_[index_]; }
  const Document* doc_;
  std::uint32_t index_;
};

struct Member {
  std::string_view key;
  Value key_value;  // for positions of key errors
  Value value;
};

// ---- Typed reading ---------------------------------------------------------------------

using ReadResult = base::Result<void, Error>;

// "invalid type: string \"x\", expected u32"
Error invalid_type(const Value& value, std::string_view expected);

ReadResult read_into(const Value& value, bool& out);
ReadResult read_into(const Value& value, std::uint16_t& out);
ReadResult read_into(const Value& value, std::uint32_t& out);
ReadResult read_into(const Value& value, std::uint64_t& out);
ReadResult read_into(const Value& value, double& out);
ReadResult read_into(const Value& value, std::string& out);

// null reads as absent.
template <typename T>
ReadResult read_into(const Value& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto r = read_into(value, inner); !r) return r;
  out = std::move(inner);
  return {};
}

// Reads with a record reader of the form Result<T, Error>(const Value&).
template <typename T, typename Reader>
ReadResult read_with(const Value& value, T& out, Reader&& reader) {
  auto r = reader(value);
  if (!r) return base::fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

template <typename T, typename Reader>
ReadResult read_with(const Value& value, std::optional<T>& out, Reader&& reader) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  auto r = reader(value);
  if (!r) return base::fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// An enumeration: its exact string, or a one-key object {"word": null} or {"word": {}}.
struct EnumSpec {
  std::string_view name;                    // "enum NativeStepType"
  std::span<const std::string_view> words;  // in numbering order
  bool accept_index = false;                // a JSON integer names the variant by number
  bool accept_object = true;                // the one-key object form
  bool object_value_empty_object = true;    // {} accepted beside null as the object's value
};
base::Result<std::size_t, Error> read_enum(const Value& value, const EnumSpec& spec);

template <typename E>
base::Result<E, Error> read_enum_as(const Value& value, const EnumSpec& spec) {
  auto index = read_enum(value, spec);
  if (!index) return base::fail(std::move(index.error()));
  return static_cast<E>(*index);
}

// The tag of an internally tagged union: the value of `key` in the object form (where a
// second one is refused), the first value in the array form; read as `variants`.
struct TagSpec {
  std::string_view key;   // "kind"
  std::string_view name;  // "NativeSource": "expected tag of NativeSource"
  EnumSpec variants;
};
base::Result<std::size_t, Error> read_tag(const Value& value, const TagSpec& spec);

enum class UnknownKeys : std::uint8_t { Refuse, Skip };

// A record read from an object (any key order) or an array of its values in order.
struct RecordSpec {
  std::string_view name;                   // "struct PixelSize"
  std::span<const std::string_view> keys;  // declaration order
  std::uint64_t optional_mask = 0;         // bit i: key i may be absent
  UnknownKeys unknown = UnknownKeys::Refuse;
  bool accept_array = true;
};

namespace detail {
base::Result<std::size_t, Error> find_key(const Value& object, const RecordSpec& spec, const Member& member,
                                          std::uint64_t seen, std::vector<std::string_view>& skipped);
Error missing_field(const Value& object, std::string_view key);
Error invalid_length(const Value& array, const RecordSpec& spec);

constexpr std::size_t kSkipped = static_cast<std::size_t>(-1);

// Inlined into the table readers (json/record.hpp), where the record layout and the field readers
// are constants.
template <typename OnField>
[[gnu::always_inline]] inline ReadResult walk_record(const Value& value, const RecordSpec& spec, OnField&& on_field) {
  const std::size_t nkeys = spec.keys.size();
  if (value.is_object()) {
    std::uint64_t seen = 0;
    std::vector<std::string_view> skipped;
    for (const Member& member : value.members()) {
      auto index = find_key(value, spec, member, seen, skipped);
      if (!index) return base::fail(std::move(index.error()));
      if (*index == kSkipped) continue;
      seen |= std::uint64_t{1} << *index;
      if (auto r = on_field(*index, member.value); !r) return r;
    }
    for (std::size_t i = 0; i < nkeys; ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      if ((seen & bit) == 0 && (spec.optional_mask & bit) == 0) {
        return base::fail(missing_field(value, spec.keys[i]));
      }
    }
    return {};
  }
  if (value.is_array() && spec.accept_array) {
    if (value.size() != nkeys) return base::fail(invalid_length(value, spec));
    std::size_t i = 0;
    for (const Value element : value.elements()) {
      if (auto r = on_field(i, element); !r) return r;
      ++i;
    }
    return {};
  }
  return base::fail(invalid_type(value, spec.name));
}
}  // namespace detail

// Hands each declared field to on_field(index, value) as it comes; in the object form an
// undeclared key is refused at once (or skipped), a key twice is refused, and at the end
// the first absent required key in declaration order is refused.
template <typename OnField>
ReadResult read_record(const Value& value, const RecordSpec& spec, OnField&& on_field) {
  return detail::walk_record(value, spec, on_field);
}

}  // namespace json
