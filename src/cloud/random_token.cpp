#include "cloud/random_token.hpp"

#include "platform/uuid.hpp"

namespace velotra_desktop_lib::cloud {

base::Result<std::string, std::string> random_token() {
  std::string token;
  for (int i = 0; i < 2; ++i) {
    auto uuid = platform::new_uuid_v4();
    if (!uuid) return base::fail(std::move(uuid.error()));
    std::erase(*uuid, '-');
    token += *uuid;
  }
  return token;
}

}  // namespace velotra_desktop_lib::cloud
