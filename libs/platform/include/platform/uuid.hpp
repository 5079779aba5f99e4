#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/file_system.hpp"

namespace platform {

// A random (version 4) UUID in its lower-case hyphenated 36-character form. Fails only when
// the system's random source does.
Result<std::string> new_uuid_v4();

// Two new random version-4 UUIDs in simple form, joined: 64 characters of 0-9 and a-f.
// Fails only when the system's random source does.
Result<std::string> random_token();

// The lower-case hyphenated form of a UUID written in any of its four text forms (32 hex
// digits; 8-4-4-4-12; that form in braces; "urn:uuid:" and that form), hex in either case.
std::optional<std::string> canonical_uuid(std::string_view text);

// True only for the lower-case hyphenated form itself: the one name a session directory has.
bool is_canonical_uuid(std::string_view text);

}  // namespace platform
