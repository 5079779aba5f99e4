#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace velotra_desktop_lib {

// The page's argument object of one command call, read through a field table (json::record)
// whose keys are the camelCase argument names; other keys are ignored, and of a key given
// twice the first counts. A refusal is the text the page gets as a JSON string:
// "invalid args `KEY` for command `NAME`: REASON".
class CommandArgs {
 public:
  // A text that is not a JSON object holds no keys.
  CommandArgs(std::string command, std::string args_json);
  CommandArgs(const CommandArgs&) = delete;
  CommandArgs& operator=(const CommandArgs&) = delete;

  template <typename T>
  using Read = base::Result<T, std::string>;

  // Each field of the table in table order; an optional one may be absent or null. The
  // first refusal is the answer.
  template <typename T, typename... F>
  Read<T> read(const json::Record<T, F...>& table) const {
    T out{};
    std::optional<std::string> refusal;
    table.for_each_field([&](const auto& field) {
      if (refusal) return;
      const auto value = find(field.key);
      if (!value) {
        if (!field.optional) refusal = missing(field.key);
        return;
      }
      if (auto r = json::read_field(field, *value, out); !r) refusal = invalid(field.key, r.error().message);
    });
    if (refusal) return base::fail(std::move(*refusal));
    return out;
  }

  [[nodiscard]] const std::string& command() const { return command_; }

 private:
  [[nodiscard]] std::optional<json::Value> find(std::string_view key) const;
  [[nodiscard]] std::string missing(std::string_view key) const;
  [[nodiscard]] std::string invalid(std::string_view key, std::string_view reason) const;

  std::string command_;
  std::string text_;
  std::optional<json::Document> doc_;
};

// An enumeration as the page sends it: one of `words` by its exact name, or a one-key
// object {"word": null}; answers its index.
base::Result<std::size_t, json::Error> read_page_variant(const json::Value& value,
                                                         std::span<const std::string_view> words);

// The field reader of an enumeration E whose numbering is the order of `Words`.
template <typename E, const auto& Words>
base::Result<E, json::Error> read_page_enum(const json::Value& value) {
  auto index = read_page_variant(value, Words);
  if (!index) return base::fail(std::move(index.error()));
  return static_cast<E>(*index);
}

}  // namespace velotra_desktop_lib
