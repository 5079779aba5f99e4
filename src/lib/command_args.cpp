/*
 * Implements CommandArgs. The argument text is parsed once and kept only when its root is an
 * object. find scans members in order, so the first of a repeated key wins, and missing and
 * invalid build the refusal text. read_page_variant takes an enumeration as a bare string or as a
 * one-key object whose value must be null.
 */
#include "lib/command_args.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"

namespace velotra_desktop_lib {

CommandArgs::CommandArgs(std::string command, std::string args_json)
    : command_(std::move(command)), text_(std::move(args_json)) {
  if (auto doc = json::parse(text_); doc && doc->root().is_object()) doc_.emplace(std::move(*doc));
}

std::optional<json::Value> CommandArgs::find(std::string_view key) const {
  if (!doc_) return std::nullopt;
  for (const json::Member member : doc_->root().members()) {
    if (member.key == key) return member.value;
  }
  return std::nullopt;
}

std::string CommandArgs::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

base::Result<std::size_t, json::Error> read_page_variant(const json::Value& v,
                                                         std::span<const std::string_view> words) {
  const json::EnumSpec spec{"string or map", words, false, false};
  if (v.is_object()) {
    // An empty map or one with several keys is refused before any name is read.
    if (v.size() != 1) return base::fail(v.error("invalid value: map, expected map with a single key"));
    const json::Member member = *v.members().begin();
    // The key is read as the variant's name, with the texts a string would get.
    const std::string key_text = json::quoted(member.key);
    // Reparsing the quoted key gives read_enum a standalone string value; a parse failure is
    // passed on as the error.
    auto key_doc = json::parse(key_text);
    if (!key_doc) return base::fail(std::move(key_doc.error()));
    auto index = json::read_enum(key_doc->root(), spec);
    if (!index) return index;
    // Only null may follow the name: {"window": 1} fails as an invalid type expecting unit.
    if (!member.value.is_null()) return base::fail(json::invalid_type(member.value, "unit"));
    return index;
  }
  return json::read_enum(v, spec);
}

}  // namespace velotra_desktop_lib
