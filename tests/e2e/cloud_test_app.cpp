// The app as shipped, except that the cloud link talks to the test web editor service: its
// origin and the CA that signed its certificate come from the command line, which the
// shipped binary never reads.
//
//   velotra_cloud_test_app --cloud-origin https://127.0.0.1:PORT --cloud-ca CA.pem [ARG...]
#include <cstdio>
#include <string>
#include <vector>

#include "cloud/config.hpp"
#include "lib/run.hpp"

int main(int argc, char** argv) {
  auto config = velotra_desktop_lib::cloud::shipped_cloud_config();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cloud-origin" && i + 1 < argc) {
      config.service_origin = argv[++i];
    } else if (arg == "--cloud-ca" && i + 1 < argc) {
      config.ca_file = argv[++i];
    } else {
      args.push_back(arg);
    }
  }
  auto options = velotra_desktop_lib::default_run_options(std::move(args));
  options.cloud_config = std::move(config);
  const int code = velotra_desktop_lib::run_with(std::move(options));
  std::fflush(nullptr);
  return code;
}
