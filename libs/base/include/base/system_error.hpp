#pragma once

#include <string>

namespace base {

// "No space left on device (os error 28)": the text every file error carries. The
// description is the C locale's, whatever locale the process runs in, because the
// "disk_full" mapping and the page read it.
std::string system_error_text(int errnum);

// system_error_text(errno), read at the call.
std::string last_system_error_text();

}  // namespace base
