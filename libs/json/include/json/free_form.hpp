#pragma once

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json {

// Writes a free-form value with object keys in ascending byte order (nlohmann::json keeps
// objects in a std::map, whose std::string ordering compares bytes as unsigned), numbers
// and strings by the writer's own rules. Walks without recursion, whatever the depth.
void write_json(Writer& out, const nlohmann::json& value);

// How a value read back is written: its members as read (a repeated key kept, so that a
// later reader judges what was sent), or as a free-form value (ascending byte order, the
// last of a repeated key winning).
enum class MemberOrder : std::uint8_t { AsRead, Sorted };

// Writes a parsed value back; numbers and strings by the writer's rules. Walks without
// recursion, whatever the depth.
void write_value(Writer& out, const Value& value, MemberOrder order);

}  // namespace json
