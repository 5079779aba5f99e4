/*
 * Parses a JSON text into a Document's flat token tape by driving nlohmann's SAX parser with
 * TapeBuilder. The input runs through an iterator that records how far reading has got, so tokens
 * and errors carry byte positions. Each container token holds the index of its end token in `a`
 * and its child count in `b`, which lets Value's iterators step over a nested container in one
 * move. Strings, keys and raw float texts live in one arena by offset and length. The typed
 * readers turn Values into booleans, range-checked unsigned integers, doubles, strings,
 * enumeration indexes, union tags and record keys. Each failure is an Error placed at the
 * offending value or at its container's end.
 */
#include "json/reader.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace json {
namespace {

// Value::kind maps every tag it does not list to Object, including kKey, kEndArray and kEndObject.
// Key and end tokens are only ever read for their string or their position.
enum Tag : std::uint8_t {
  kNull,
  kBoolean,
  kUnsigned,
  kNegative,
  kFloat,
  kString,
  kArray,
  kObject,
  kKey,
  kEndArray,
  kEndObject,
};

// Reports how far the parser has read, so tokens and errors can carry a position.
class TrackedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Every copy shares one cursor, so whichever copy nlohmann advances moves the position
  // TapeBuilder reads.
  TrackedIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  // The cursor is updated after each step, so *cursor - begin is the number of bytes consumed so
  // far.
  TrackedIterator& operator++() {
    *cursor_ = ++p_;
    return *this;
  }
  TrackedIterator operator++(int) {
    TrackedIterator old = *this;
    ++*this;
    return old;
  }
  // Equality looks only at the position, so an iterator made at text.data() + size serves as the
  // end.
  bool operator==(const TrackedIterator& other) const { return p_ == other.p_; }
  bool operator!=(const TrackedIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  const char** cursor_;
};

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t pos) {
  if (pos > text.size()) pos = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, pos - line_start};
}

Error error_at(std::string_view text, std::size_t pos, std::string message) {
  auto [line, column] = line_column(text, pos);
  return Error{std::move(message), line, column};
}

// nlohmann's texts start with "[json.exception.parse_error.101] parse error at line 1,
// column 5: "; we keep only the description and add our own position.
std::string parse_error_description(const std::string& what) {
  const auto colon = what.find(": ");
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

}  // namespace

// The SAX handler. Each callback returns true to keep parsing or false to stop. Scalars append one
// token; a container appends an opening token at its start and an end token at its close. A key
// token always comes just before the token of its value.
class TapeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  TapeBuilder(Document& doc, const char* begin, const char** cursor, const ParseOptions& options)
      : doc_(doc), begin_(begin), cursor_(cursor), max_depth_(options.max_depth), kept_depth_(options.kept_depth) {}

  bool null() {
    if (unkept()) return true;
    scalar(kNull);
    return count();
  }
  bool boolean(bool v) {
    if (unkept()) return true;
    scalar(kBoolean).num.flag = v;
    return count();
  }
  bool number_integer(number_integer_t v) {
    if (unkept()) return true;
    // nlohmann's lexer reports an integer written with a minus sign here, and one without one
    // through number_unsigned, so the tag follows the sign as written.
    scalar(kNegative).num.i = v;
    return count();
  }
  bool number_unsigned(number_unsigned_t v) {
    if (unkept()) return true;
    scalar(kUnsigned).num.u = v;
    return count();
  }
  // `raw` is the number's text as written. It is kept in the arena under the same a/b fields a
  // string uses, which is what raw_number reads back.
  bool number_float(number_float_t v, const string_t& raw) {
    if (unkept()) return true;
    Document::Token& t = scalar(kFloat);
    t.num.d = v;
    store_string(t, raw);
    return count();
  }
  bool string(string_t& v) {
    if (unkept()) return true;
    Document::Token& t = scalar(kString);
    store_string(t, v);
    return count();
  }
  bool binary(binary_t&) { return false; }  // never produced by the JSON lexer
  // A key is not counted into its object, so an object's `b` counts members, not keys plus values.
  bool key(string_t& v) {
    if (unkept()) return true;
    Document::Token& t = scalar(kKey);
    store_string(t, v);
    return true;
  }
  bool start_object(std::size_t) { return open(kObject); }
  bool end_object() { return close(kEndObject); }
  bool start_array(std::size_t) { return open(kArray); }
  bool end_array() { return close(kEndArray); }
  // Only the first error is kept. The message drops nlohmann's own position and is placed at
  // nlohmann's reported byte position instead.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_) {
      error_ = error_at(doc_.text_, position, parse_error_description(ex.what()));
    }
    return false;
  }

  std::optional<Error> take_error() { return std::move(error_); }

 private:
  // Fits in 32 bits because parse refuses texts longer than that.
  std::uint32_t pos() const { return static_cast<std::uint32_t>(*cursor_ - begin_); }

  // Inside a container opened past the kept depth: only its levels are counted.
  [[nodiscard]] bool unkept() const { return open_.size() > kept_depth_; }

  // The returned reference stays valid only until the next push_back, so callers fill the token at
  // once.
  Document::Token& scalar(std::uint8_t tag) {
    doc_.tokens_.push_back(Document::Token{tag, pos(), 0, 0, {0}});
    return doc_.tokens_.back();
  }

  // Offsets rather than views are stored, because appending may move the arena. Value::string
  // forms the view only at read time.
  void store_string(Document::Token& t, const string_t& s) {
    t.a = static_cast<std::uint32_t>(doc_.arena_.size());
    t.b = static_cast<std::uint32_t>(s.size());
    doc_.arena_.append(s);
  }

  // Counts a value into its container (keys are not values).
  bool count() {
    // Raises the child count of the innermost kept container. A top-level value has none to count
    // into.
    if (!open_.empty()) ++doc_.tokens_[open_.back()].b;
    return true;
  }

  // Depth counts kept and unkept levels together. The k-th nested opening sees k-1 levels already
  // open, so with max_depth 64 the 65th level is refused.
  bool open(std::uint8_t tag) {
    if (open_.size() + unkept_levels_ >= max_depth_) {
      error_ = error_at(doc_.text_, pos(), "recursion limit exceeded");
      return false;
    }
    if (unkept()) {
      ++unkept_levels_;
      return true;
    }
    // The container is counted into its parent before it is pushed, so it is not counted into
    // itself.
    count();
    // The recorded index is where scalar(tag) on the next line puts the opening token.
    open_.push_back(static_cast<std::uint32_t>(doc_.tokens_.size()));
    scalar(tag);
    return true;
  }

  // Unkept levels close first, since they opened inside the last kept container. Otherwise the
  // opening token's `a` is set to the index the end token is about to take.
  bool close(std::uint8_t tag) {
    if (unkept_levels_ > 0) {
      --unkept_levels_;
      return true;
    }
    const std::uint32_t start = open_.back();
    open_.pop_back();
    doc_.tokens_[start].a = static_cast<std::uint32_t>(doc_.tokens_.size());
    scalar(tag);
    return true;
  }

  Document& doc_;
  const char* begin_;
  const char** cursor_;
  std::size_t max_depth_;
  std::size_t kept_depth_;
  std::vector<std::uint32_t> open_;  // kept containers, the outermost unkept one last
  std::size_t unkept_levels_ = 0;    // open inside that one
  std::optional<Error> error_;
};

std::string Error::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

base::Result<Document, Error> parse(std::string_view text, const ParseOptions& options) {
  // Token positions and arena offsets are 32-bit, so longer texts are refused before parsing.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return base::fail(Error{"input too large", 0, 0});
  }
  // nlohmann skips a byte-order mark; a JSON text of ours never starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) return base::fail(error_at(text, 1, "expected value"));
  Document doc;
  doc.text_ = text;
  doc.tokens_.reserve(text.size() / 6 + 4);
  // The cursor is shared by both iterators and by the builder, which reads positions through it.
  const char* cursor = text.data();
  TapeBuilder builder(doc, text.data(), &cursor, options);
  // strict = true: nothing but whitespace may follow the value. ignore_comments = false: comments
  // are a syntax error.
  const bool ok = nlohmann::json::sax_parse(TrackedIterator(text.data(), &cursor),
                                            TrackedIterator(text.data() + text.size(), &cursor), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok) {
    if (auto error = builder.take_error()) return base::fail(std::move(*error));
    // If the parse failed but the builder recorded no error, the error is placed where reading
    // stopped.
    return base::fail(error_at(text, static_cast<std::size_t>(cursor - text.data()), "invalid JSON"));
  }
  // The document's text_ still views the caller's text, which must outlive it.
  return doc;
}

// A successful parse always leaves the outermost value at token 0, because the first value is
// never unkept.
Value Document::root() const { return Value(this, 0); }

Kind Value::kind() const {
  switch (token().tag) {
    case kNull: return Kind::Null;
    case kBoolean: return Kind::Boolean;
    case kUnsigned: return Kind::Unsigned;
    case kNegative: return Kind::Negative;
    case kFloat: return Kind::Float;
    case kString: return Kind::String;
    case kArray: return Kind::Array;
    default: return Kind::Object;
  }
}

// For keys and Float tokens this yields the key or the raw number text, stored the same way as a
// string.
std::string_view Value::string() const {
  const auto& t = token();
  return std::string_view(doc_->arena_).substr(t.a, t.b);
}

std::string_view Value::raw_number() const { return string(); }

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Boolean: return fmt::format("boolean `{}`", boolean());
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value());
    case Kind::Negative: return fmt::format("integer `{}`", negative_value());
    case Kind::Float: return fmt::format("floating point `{}`", format_f64(float_value()));
    // The string is written through a Writer so that quotes and control characters in it appear
    // escaped.
    case Kind::String: {
      std::string quoted;
      Writer w(quoted);
      w.string(string());
      return "string " + quoted;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Positions are the bytes consumed when the parser reported the token, turned into line and column
// here.
Error Value::error(std::string message) const { return error_at(doc_->text_, token().pos, std::move(message)); }

// For a container this uses its end token, which sits just past the closing bracket; for a scalar,
// its own position.
Error Value::error_at_end(std::string message) const {
  const auto& t = token();
  const std::uint32_t end = (t.tag == kArray || t.tag == kObject) ? t.a : index_;
  return Value(doc_, end).error(std::move(message));
}

// index_ is always a key token. Its value is the next token.
Member Value::MemberIterator::operator*() const {
  const Value key(doc_, index_);
  return Member{key.string(), key, Value(doc_, index_ + 1)};
}

// Skips the key and its value, jumping past the end token when the value is a container. For
// tokens { key [ 1 ] key 2 }, from the key at 1, the array at 2 has a = 4, so the next key is at
// 5.
Value::MemberIterator& Value::MemberIterator::operator++() {
  const auto& v = doc_->tokens_[index_ + 1];
  index_ = (v.tag == kArray || v.tag == kObject) ? v.a + 1 : index_ + 2;
  return *this;
}

// Lands on the next sibling or on the parent's end token, which is exactly where the range ends.
Value::ElementIterator& Value::ElementIterator::operator++() {
  const auto& v = doc_->tokens_[index_];
  index_ = (v.tag == kArray || v.tag == kObject) ? v.a + 1 : index_ + 1;
  return *this;
}

// A container read as empty has its end token at index_ + 1, giving an empty range.
Value::Range<Value::MemberIterator> Value::members() const {
  return {MemberIterator(doc_, index_ + 1), MemberIterator(doc_, token().a)};
}

Value::Range<Value::ElementIterator> Value::elements() const {
  return {ElementIterator(doc_, index_ + 1), ElementIterator(doc_, token().a)};
}

// ---- Typed reading ---------------------------------------------------------------------

Error invalid_type(const Value& value, std::string_view expected) {
  return value.error(fmt::format("invalid type: {}, expected {}", value.describe(), expected));
}

namespace {

// 70000 read as u16 fails with "invalid value: integer `70000`, expected u16". Kinds that are not
// integers fail as invalid types.
template <typename T>
ReadResult read_unsigned(const Value& value, T& out, std::string_view name) {
  switch (value.kind()) {
    case Kind::Unsigned:
      if (value.unsigned_value() > std::numeric_limits<T>::max()) {
        return base::fail(
            value.error(fmt::format("invalid value: integer `{}`, expected {}", value.unsigned_value(), name)));
      }
      out = static_cast<T>(value.unsigned_value());
      return {};
    // "-0" is stored as the integer 0, so its text is rebuilt here; std::to_string would print 0.
    case Kind::Negative:
      // "-0" too: a sign never belongs to an unsigned field.
      return base::fail(value.error(
          fmt::format("invalid value: integer `{}`, expected {}",
                      value.negative_value() == 0 ? std::string("-0") : std::to_string(value.negative_value()), name)));
    default: return base::fail(invalid_type(value, name));
  }
}

}  // namespace

// Only a JSON boolean is accepted: no number or string is converted.
ReadResult read_into(const Value& value, bool& out) {
  if (value.kind() != Kind::Boolean) return base::fail(invalid_type(value, "a boolean"));
  out = value.boolean();
  return {};
}

ReadResult read_into(const Value& value, std::uint16_t& out) { return read_unsigned(value, out, "u16"); }
ReadResult read_into(const Value& value, std::uint32_t& out) { return read_unsigned(value, out, "u32"); }
ReadResult read_into(const Value& value, std::uint64_t& out) { return read_unsigned(value, out, "u64"); }

// Integers are accepted too. Above 2^53 the conversion rounds, so 9007199254740993 reads as
// 9007199254740992.
ReadResult read_into(const Value& value, double& out) {
  switch (value.kind()) {
    case Kind::Float: out = value.float_value(); return {};
    case Kind::Unsigned: out = static_cast<double>(value.unsigned_value()); return {};
    case Kind::Negative: out = static_cast<double>(value.negative_value()); return {};
    default: return base::fail(invalid_type(value, "f64"));
  }
}

ReadResult read_into(const Value& value, std::string& out) {
  if (value.kind() != Kind::String) return base::fail(invalid_type(value, "a string"));
  out.assign(value.string());
  return {};
}

namespace {

// With three words the text is "expected one of `a`, `b`, `c`". With none, it is "there are no
// variants".
std::string one_of(std::span<const std::string_view> words) {
  switch (words.size()) {
    case 0: return "there are no variants";
    case 1: return fmt::format("expected `{}`", words[0]);
    case 2: return fmt::format("expected `{}` or `{}`", words[0], words[1]);
    default: {
      std::string out = "expected one of ";
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", words[i]);
      }
      return out;
    }
  }
}

// A linear search that answers the first equal word's index. The error is placed at `at`, so a
// key's own position can be used.
base::Result<std::size_t, Error> find_word(const Value& at, std::string_view word, const EnumSpec& spec) {
  for (std::size_t i = 0; i < spec.words.size(); ++i) {
    if (spec.words[i] == word) return i;
  }
  return base::fail(at.error(fmt::format("unknown variant `{}`, {}", word, one_of(spec.words))));
}

}  // namespace

// Accepts a string, an index when the spec allows one, or a one-key object when the spec allows
// that form. Any other kind, or a form the spec refuses, ends in invalid_type naming spec.name.
base::Result<std::size_t, Error> read_enum(const Value& value, const EnumSpec& spec) {
  switch (value.kind()) {
    case Kind::String: return find_word(value, value.string(), spec);
    case Kind::Unsigned:
      if (spec.accept_index) {
        // The index must name an existing word: with 3 words, 0 to 2 are accepted and 3 fails.
        if (value.unsigned_value() < spec.words.size()) return value.unsigned_value();
        return base::fail(value.error(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}",
                                                  value.unsigned_value(), spec.words.size())));
      }
      break;
    case Kind::Object: {
      if (!spec.accept_object) break;
      // A wrong member count is reported at the object's closing brace.
      if (value.size() != 1) {
        return base::fail(value.error_at_end(
            fmt::format("invalid value: map with {} entries, expected {}", value.size(), spec.name)));
      }
      const Member member = *value.members().begin();
      auto index = find_word(member.key_value, member.key, spec);
      if (!index) return index;
      const Value& content = member.value;
      // {"word": {}} passes only with object_value_empty_object; {"word": null} always passes.
      const bool empty_object = spec.object_value_empty_object && content.is_object() && content.size() == 0;
      if (!content.is_null() && !empty_object) {
        return base::fail(invalid_type(content, "unit variant"));
      }
      return index;
    }
    default: break;
  }
  return base::fail(invalid_type(value, spec.name));
}

// In the object form every member is scanned, so a second tag key fails even after a valid first
// one. {"kind":"a","kind":"b"} fails at the second key. The tag need not be the first key.
base::Result<std::size_t, Error> read_tag(const Value& value, const TagSpec& spec) {
  std::optional<Value> tag;
  if (value.is_object()) {
    for (const Member& member : value.members()) {
      if (member.key != spec.key) continue;
      if (tag) return base::fail(member.key_value.error(fmt::format("duplicate field `{}`", spec.key)));
      tag = member.value;
    }
    // An absent tag key is reported at the object's closing brace.
    if (!tag) return base::fail(value.error_at_end(fmt::format("missing field `{}`", spec.key)));
  } else if (value.is_array()) {
    if (value.size() == 0) {
      return base::fail(value.error_at_end(fmt::format("invalid length 0, expected tag of {}", spec.name)));
    }
    // In the array form the tag is the first element, whatever follows it.
    tag = *value.elements().begin();
  } else {
    return base::fail(invalid_type(value, fmt::format("internally tagged enum {}", spec.name)));
  }
  return read_enum(*tag, spec.variants);
}

namespace detail {

// Answers the key's index in the spec, kSkipped for an undeclared key that is being skipped, or an
// error.
base::Result<std::size_t, Error> find_key(const Value& object, const RecordSpec& spec, const Member& member,
                                          std::uint64_t seen, std::vector<std::string_view>& skipped) {
  (void)object;
  for (std::size_t i = 0; i < spec.keys.size(); ++i) {
    if (spec.keys[i] != member.key) continue;
    // `seen` holds the bits of keys already read, so a declared key met twice fails at its second
    // occurrence.
    if ((seen & (std::uint64_t{1} << i)) != 0) {
      return base::fail(member.key_value.error(fmt::format("duplicate field `{}`", member.key)));
    }
    return i;
  }
  // Refusing names the declared keys, or says there are none.
  if (spec.unknown == UnknownKeys::Refuse) {
    std::string expected;
    if (spec.keys.empty()) {
      expected = "there are no fields";
    } else {
      expected = one_of(spec.keys);
    }
    return base::fail(member.key_value.error(fmt::format("unknown field `{}`, {}", member.key, expected)));
  }
  // A skipped key given twice is still a key given twice.
  for (const std::string_view earlier : skipped) {
    if (earlier == member.key) {
      return base::fail(member.key_value.error(fmt::format("duplicate field `{}`", member.key)));
    }
  }
  skipped.push_back(member.key);
  // walk_record passes over a kSkipped member without calling on_field.
  return kSkipped;
}

// Reported at the object's closing brace, where the absence becomes known.
Error missing_field(const Value& object, std::string_view key) {
  return object.error_at_end(fmt::format("missing field `{}`", key));
}

// For a record of 2 keys given [1], the error reads "invalid length 1, expected struct X with 2
// elements", placed at the closing bracket.
Error invalid_length(const Value& array, const RecordSpec& spec) {
  return array.error_at_end(
      fmt::format("invalid length {}, expected {} with {} elements", array.size(), spec.name, spec.keys.size()));
}

}  // namespace detail
}  // namespace json
