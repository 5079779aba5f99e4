/*
 * Builds CloudError values for local I/O and network failures and writes a CloudError as a JSON
 * object through a compile-time field record. Both factories mark the error retryable; only the
 * code differs.
 */
#include "cloud/cloud_error.hpp"

#include <utility>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace velotra_desktop_lib::cloud {

namespace {

// Keys are written in field order: code, message, retryable.
constexpr auto kCloudError = json::record<CloudError>("struct CloudError", json::field("code", &CloudError::code),
                                                      json::field("message", &CloudError::message),
                                                      json::field("retryable", &CloudError::retryable));

}  // namespace

CloudError CloudError::io(std::string message) { return {"local_io_failed", std::move(message), true}; }

CloudError CloudError::network(std::string message) { return {"network_unavailable", std::move(message), true}; }

void write_json(json::Writer& out, const CloudError& error) { kCloudError.write(out, error); }

}  // namespace velotra_desktop_lib::cloud
