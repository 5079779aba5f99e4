#include "cloud/cloud_error.hpp"

#include "json/writer.hpp"

namespace velotra_desktop_lib::cloud {

void write_json(json::Writer& out, const CloudError& error) {
  out.begin_object();
  out.key("code");
  out.string(error.code);
  out.key("message");
  out.string(error.message);
  out.key("retryable");
  out.boolean(error.retryable);
  out.end_object();
}

}  // namespace velotra_desktop_lib::cloud
