#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velotra_desktop_lib {

// An absolute URL in its serialized form (scheme lower-cased), or nothing when the text is
// not one.
std::optional<std::string> serialize_absolute_url(std::string_view text);

}  // namespace velotra_desktop_lib
