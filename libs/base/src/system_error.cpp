/*
 * Formats an errno value as its description plus " (os error N)"; strerrordesc_np gives
 * untranslated text regardless of locale, and null for unknown numbers, which become "Unknown
 * error N".
 */
#include "base/system_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace base {

std::string system_error_text(int errnum) {
  const char* description = strerrordesc_np(errnum);
  std::string text = description != nullptr ? description : "Unknown error " + std::to_string(errnum);
  text += " (os error ";
  text += std::to_string(errnum);
  text += ')';
  return text;
}

std::string last_system_error_text() { return system_error_text(errno); }

}  // namespace base
