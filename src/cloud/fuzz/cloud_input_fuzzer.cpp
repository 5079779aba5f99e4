// What reaches the cloud link from outside: deep links from the browser and the service's
// pairing reply. Accepted values keep their rules; refusals never quote the input, so their
// texts stay short whatever the input holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/credential.hpp"
#include "cloud/deep_link.hpp"
#include "cloud/pairing.hpp"

namespace cloud = velotra_desktop_lib::cloud;

namespace {

constexpr std::size_t kLongestRefusal = 160;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto target = cloud::parse_import_target(input)) check(cloud::is_valid_project_id(target->project_id));
  if (auto callback = cloud::read_pairing_callback(input, "vlt_p_")) {
    check(callback->code.starts_with("vlt_p_") && callback->code.size() >= 38 && callback->code.size() <= 70);
    check(callback->state.size() >= 32 && callback->state.size() <= 128);
  } else {
    check(callback.error().size() <= kLongestRefusal);
  }

  if (auto reply = cloud::read_exchange_response(input)) {
    check(!reply->api_token.empty() && cloud::is_printable_ascii(reply->api_token));
    check(cloud::is_printable_ascii(reply->prefix));
  } else {
    check(reply.error().size() <= kLongestRefusal);
  }
  return 0;
}
