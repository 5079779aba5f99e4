#pragma once

#include <cstdint>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json {

// How a value read back is written: its members as read (a repeated key kept, so that a
// later reader judges what was sent), or as a free-form value (ascending byte order, the
// last of a repeated key winning).
enum class MemberOrder : std::uint8_t { AsRead, Sorted };

// Writes a parsed value back; numbers and strings by the writer's rules. Walks without
// recursion, whatever the depth.
void write_value(Writer& out, const Value& value, MemberOrder order);

}  // namespace json
