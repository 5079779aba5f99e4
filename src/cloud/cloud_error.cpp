#include "cloud/cloud_error.hpp"

#include "json/record.hpp"
#include "json/writer.hpp"

namespace velotra_desktop_lib::cloud {

namespace {

constexpr auto kCloudError = json::record<CloudError>("struct CloudError", json::field("code", &CloudError::code),
                                                      json::field("message", &CloudError::message),
                                                      json::field("retryable", &CloudError::retryable));

}  // namespace

void write_json(json::Writer& out, const CloudError& error) { kCloudError.write(out, error); }

}  // namespace velotra_desktop_lib::cloud
