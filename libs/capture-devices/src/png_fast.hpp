#pragma once

// Screenshot PNG decoding in two paths: our own for the forms device tools deliver (8-bit RGB
// and RGBA, not interlaced), libspng for every other form.

#include <optional>
#include <string_view>

#include "capture_devices/screenshot.hpp"

namespace capture_devices::detail {

// The frame or the refusal for a file of the forms taken here; none when the file belongs to
// libspng (another form, a header libspng should judge, or a chunk whose rules it applies).
std::optional<DeviceResult<DeviceFrame>> decode_png_fast(std::string_view png);

// libspng's verdict on the chunks before the first IDAT, in its words; none when it takes them.
std::optional<DeviceCaptureError> check_leading_chunks(std::string_view png);

// libspng's decode of any PNG by the same expansion rules and limits.
DeviceResult<DeviceFrame> decode_png_general(std::string_view png);

}  // namespace capture_devices::detail
