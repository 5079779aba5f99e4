#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/reader.hpp"

namespace velotra_desktop_lib {

// The page's argument object of one command call. Arguments are looked up by their
// camelCase key; other keys are ignored. A refusal is the text the page gets as a JSON
// string: "invalid args `KEY` for command `NAME`: REASON".
class CommandArgs {
 public:
  // A text that is not a JSON object holds no keys.
  CommandArgs(std::string command, std::string args_json);
  CommandArgs(const CommandArgs&) = delete;
  CommandArgs& operator=(const CommandArgs&) = delete;

  template <typename T>
  using Read = base::Result<T, std::string>;

  Read<std::string> required_string(std::string_view key) const;
  // Absent or null: no value.
  Read<std::optional<std::string>> optional_string(std::string_view key) const;
  // One of `words` by its exact name, or a one-key object {"word": null}; answers its index.
  Read<std::size_t> required_variant(std::string_view key, std::span<const std::string_view> words) const;
  // Any other argument, through a record reader of the form Result<T, json::Error>(Value).
  template <typename T, typename Reader>
  Read<T> required(std::string_view key, Reader&& reader) const {
    auto value = find(key);
    if (!value) return base::fail(missing(key));
    auto read = reader(*value);
    if (!read) return base::fail(invalid(key, read.error().message));
    return std::move(*read);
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

}  // namespace velotra_desktop_lib
