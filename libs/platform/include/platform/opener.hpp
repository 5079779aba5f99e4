#pragma once

#include <memory>
#include <string>

#include "platform/file_system.hpp"

namespace platform {

// Hands files and links to the desktop's own programs. Both calls return once the request
// is handed over; what the other program does with it is not waited for.
class Opener {
 public:
  virtual ~Opener() = default;
  // Shows `file` selected in a file manager window.
  virtual Result<void> reveal(const Path& file) = 0;
  // Opens `url` in the default browser.
  virtual Result<void> open_url(const std::string& url) = 0;
};

// The freedesktop way: org.freedesktop.FileManager1.ShowItems sent on the session bus to
// the file manager that runs, or that the bus starts for it, without waiting for its
// answer; when the bus has neither, the parent folder through `open_program`. URLs through
// `open_program`.
std::shared_ptr<Opener> make_desktop_opener(std::string open_program = "/usr/bin/xdg-open");

// "file://" and the absolute path, percent-encoded except for unreserved bytes and "/".
std::string file_uri(const Path& absolute);

}  // namespace platform
