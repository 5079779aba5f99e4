#pragma once

#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace json {

// Writes a free-form value with object keys in ascending byte order (nlohmann::json keeps
// objects in a std::map, whose std::string ordering compares bytes as unsigned), numbers
// and strings by the writer's own rules. Walks without recursion, whatever the depth.
void write_json(Writer& out, const nlohmann::json& value);

}  // namespace json
