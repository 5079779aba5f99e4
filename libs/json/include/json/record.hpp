#pragma once

// A typed record's JSON form as one table that its reader and its writer both walk:
//
//   constexpr auto kCanvas = json::record<Canvas>("struct Canvas",
//       json::field("width", &Canvas::width),
//       json::field("kind", &Canvas::kind, kKindSpec),            // an enumeration's words
//       json::field("origin", &Canvas::origin, read_point));      // a nested record's reader
//
// Keys are written in table order and read in any order (or as an array in table order);
// a std::optional member may be absent, reads null as absent and writes absent as null (or
// leaves its key out, with RecordOptions::omit_absent).
// Members are written by json::write (a nested record through its write_json overload).
// json::tagged joins one such table per alternative of a std::variant under a tag key.

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json {

struct PlainForm {};
struct EnumForm {
  EnumSpec spec;
};
template <typename Read>
struct ReaderForm {
  Read read;  // Result<X, Error>(const Value&)
};

template <typename T, typename M, typename Form>
struct Field {
  using Record = T;
  static constexpr bool optional = detail::kIsOptional<M>;
  std::string_view key;
  M T::*member;
  Form form;
};

// The tag of a tagged union's variant: a key that holds the variant's word. The union reads
// it before the record; the record only gives it its place among the keys.
struct Tag {
  using Record = void;
  static constexpr bool optional = false;
  std::string_view key;
  std::string_view word;
};

template <typename T, typename M>
constexpr Field<T, M, PlainForm> field(std::string_view key, M T::*member) {
  return {key, member, {}};
}

template <typename T, typename M>
constexpr Field<T, M, EnumForm> field(std::string_view key, M T::*member, const EnumSpec& spec) {
  return {key, member, {spec}};
}

template <typename T, typename M, typename Read>
requires std::invocable<const Read&, const Value&>
constexpr Field<T, M, ReaderForm<Read>> field(std::string_view key, M T::*member, Read read) {
  return {key, member, {read}};
}

constexpr Tag tag(std::string_view key, std::string_view word) { return {key, word}; }

namespace detail {

template <typename X>
ReadResult read_form(const Value& value, X& out, PlainForm) {
  return read_into(value, out);
}

template <typename X>
ReadResult read_form(const Value& value, X& out, const EnumForm& form) {
  auto index = read_enum(value, form.spec);
  if (!index) return base::fail(std::move(index.error()));
  out = static_cast<X>(*index);
  return {};
}

template <typename X, typename Read>
ReadResult read_form(const Value& value, X& out, const ReaderForm<Read>& form) {
  return read_with(value, out, form.read);
}

template <typename E>
void write_word(Writer& out, const EnumSpec& spec, E value) {
  out.string(spec.words[static_cast<std::size_t>(value)]);
}

}  // namespace detail

// Reads one field's value into its member of `out`.
template <typename T, typename M, typename Form>
ReadResult read_field(const Field<T, M, Form>& field, const Value& value, T& out) {
  M& member = out.*field.member;
  if constexpr (Field<T, M, Form>::optional) {
    if (value.is_null()) {
      member.reset();
      return {};
    }
    typename M::value_type inner{};
    if (auto r = detail::read_form(value, inner, field.form); !r) return r;
    member = std::move(inner);
    return {};
  } else {
    return detail::read_form(value, member, field.form);
  }
}

template <typename T>
ReadResult read_field(const Tag&, const Value&, T&) {
  return {};  // read by the union before the record
}

template <typename T, typename M, typename Form>
void write_field(Writer& out, const Field<T, M, Form>& field, const T& value) {
  out.key(field.key);
  const M& member = value.*field.member;
  if constexpr (std::is_same_v<Form, EnumForm>) {
    if constexpr (Field<T, M, Form>::optional) {
      if (member) {
        detail::write_word(out, field.form.spec, *member);
      } else {
        out.null();
      }
    } else {
      detail::write_word(out, field.form.spec, member);
    }
  } else {
    json::write(out, member);
  }
}

template <typename T>
void write_field(Writer& out, const Tag& tag, const T&) {
  out.key(tag.key);
  out.string(tag.word);
}

struct RecordOptions {
  UnknownKeys unknown = UnknownKeys::Refuse;
  bool accept_array = true;
  bool omit_absent = false;
};

template <typename T, typename... F>
class Record {
 public:
  static_assert(sizeof...(F) > 0 && sizeof...(F) <= 64);
  static_assert(((std::is_same_v<F, Tag> || std::is_same_v<typename F::Record, T>)&&...),
                "every field belongs to the record");

  constexpr Record(std::string_view name, RecordOptions options, F... fields)
      : name_(name),
        options_(options),
        fields_(fields...),
        keys_{fields.key...},
        optional_mask_(optional_mask(std::index_sequence_for<F...>{})) {}

  [[nodiscard]] constexpr RecordSpec spec() const {
    return RecordSpec{name_, keys_, optional_mask_, options_.unknown, options_.accept_array};
  }

  [[nodiscard]] base::Result<T, Error> read(const Value& value) const {
    T out{};
    auto on_field = [&](std::size_t i, const Value& f) { return read_at(i, f, out, std::index_sequence_for<F...>{}); };
    if (auto r = detail::walk_record(value, spec(), on_field); !r) return base::fail(std::move(r.error()));
    return out;
  }

  void write(Writer& out, const T& value) const {
    out.begin_object();
    auto one = [&](const auto& field) {
      if constexpr (std::decay_t<decltype(field)>::optional) {
        if (options_.omit_absent && !(value.*field.member)) return;
      }
      json::write_field(out, field, value);
    };
    std::apply([&](const auto&... field) { (one(field), ...); }, fields_);
    out.end_object();
  }

  // Each field descriptor in table order, for readers of other shapes (the page's arguments).
  template <typename Visit>
  void for_each_field(Visit&& visit) const {
    std::apply([&](const auto&... field) { (visit(field), ...); }, fields_);
  }

  [[nodiscard]] constexpr const std::tuple<F...>& fields() const { return fields_; }

 private:
  template <std::size_t... I>
  static constexpr std::uint64_t optional_mask(std::index_sequence<I...>) {
    return (std::uint64_t{0} | ... | (F::optional ? std::uint64_t{1} << I : std::uint64_t{0}));
  }

  template <std::size_t I>
  static ReadResult read_nth(const Record& self, const Value& value, T& out) {
    return json::read_field(std::get<I>(self.fields_), value, out);
  }

  // One call through a table rather than a chain of index tests: `i` is the key's place in the
  // record layout.
  template <std::size_t... I>
  ReadResult read_at(std::size_t i, const Value& value, T& out, std::index_sequence<I...>) const {
    static constexpr ReadResult (*kReaders[])(const Record&, const Value&, T&) = {&Record::read_nth<I>...};
    return kReaders[i](*this, value, out);
  }

  std::string_view name_;
  RecordOptions options_;
  std::tuple<F...> fields_;
  std::array<std::string_view, sizeof...(F)> keys_;
  std::uint64_t optional_mask_;
};

template <typename T, typename... F>
constexpr Record<T, F...> record(std::string_view name, F... fields) {
  return Record<T, F...>(name, RecordOptions{}, fields...);
}

template <typename T, typename... F>
constexpr Record<T, F...> record(std::string_view name, RecordOptions options, F... fields) {
  return Record<T, F...>(name, options, fields...);
}

struct TagOptions {
  bool accept_index = false;  // the tag may also name its variant by number
};

// An internally tagged union over std::variant V: one record per alternative, in order,
// each opening with the same json::tag key; the tag words come from those records.
template <typename V, typename... R>
class Tagged {
 public:
  static_assert(sizeof...(R) == std::variant_size_v<V>);

  constexpr Tagged(std::string_view name, TagOptions options, R... variants)
      : name_(name), options_(options), variants_(variants...), words_{std::get<0>(variants.fields()).word...} {
    static_assert((std::is_same_v<std::remove_cvref_t<decltype(std::get<0>(variants.fields()))>, Tag> && ...),
                  "each variant's first field is its tag");
  }

  [[nodiscard]] constexpr TagSpec tag_spec() const {
    return TagSpec{std::get<0>(std::get<0>(variants_).fields()).key, name_,
                   EnumSpec{"variant identifier", words_, options_.accept_index, false}};
  }

  [[nodiscard]] base::Result<V, Error> read(const Value& value) const {
    auto index = read_tag(value, tag_spec());
    if (!index) return base::fail(std::move(index.error()));
    return read_at(*index, value, std::index_sequence_for<R...>{});
  }

  void write(Writer& out, const V& value) const { write_at(out, value, std::index_sequence_for<R...>{}); }

 private:
  template <std::size_t I>
  static base::Result<V, Error> read_nth(const Tagged& self, const Value& value) {
    auto alternative = std::get<I>(self.variants_).read(value);
    if (!alternative) return base::fail(std::move(alternative.error()));
    return V(std::in_place_index<I>, std::move(*alternative));
  }

  // `index` is below the number of variants: read_tag found it among their words.
  template <std::size_t... I>
  base::Result<V, Error> read_at(std::size_t index, const Value& value, std::index_sequence<I...>) const {
    static constexpr base::Result<V, Error> (*kReaders[])(const Tagged&, const Value&) = {&Tagged::read_nth<I>...};
    return kReaders[index](*this, value);
  }

  template <std::size_t... I>
  void write_at(Writer& out, const V& value, std::index_sequence<I...>) const {
    (void)((value.index() == I && (std::get<I>(variants_).write(out, std::get<I>(value)), true)) || ...);
  }

  std::string_view name_;
  TagOptions options_;
  std::tuple<R...> variants_;
  std::array<std::string_view, sizeof...(R)> words_;
};

template <typename V, typename... R>
constexpr Tagged<V, R...> tagged(std::string_view name, TagOptions options, R... variants) {
  return Tagged<V, R...>(name, options, variants...);
}

}  // namespace json
