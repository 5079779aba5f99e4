#pragma once

// The test web editor service (service.py) as a child of the test process: started with a
// certificate of its own, scripted and read through its control endpoint, stopped with the
// object.

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "test_tools/temp_dir.hpp"

extern char** environ;

namespace web_editor_service {

class Service {
 public:
  explicit Service(const std::string& pairing_prefix) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string dir = dir_.path().string();
    const char* argv[] = {"python3",          VELOTRA_WEB_EDITOR_SERVICE, "--dir", dir.c_str(),
                          "--pairing-prefix", pairing_prefix.c_str(),     nullptr};
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("the service could not be started");
    }
    std::FILE* ready = ::fdopen(out[0], "r");
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, ready) != nullptr;
    std::fclose(ready);
    int https = 0;
    int http = 0;
    int control = 0;
    char ca[400] = {};
    // NOLINTNEXTLINE(cert-err34-c): the service's own line; four fields or none
    if (!got || std::sscanf(line, "ready https=%d http=%d control=%d ca=%399s", &https, &http, &control, ca) != 4) {
      throw std::runtime_error("the service did not come up");
    }
    https_origin_ = "https://127.0.0.1:" + std::to_string(https);
    http_origin_ = "http://127.0.0.1:" + std::to_string(http);
    control_ = "http://127.0.0.1:" + std::to_string(control);
    ca_file_ = ca;
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    // Its input closing is its signal to stop.
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  [[nodiscard]] const std::string& https_origin() const { return https_origin_; }
  [[nodiscard]] const std::string& http_origin() const { return http_origin_; }
  [[nodiscard]] const std::string& ca_file() const { return ca_file_; }

  // The next requests on `route` get these replies, in order (see service.py).
  void script(std::string_view route, const nlohmann::json& replies) {
    post("/script", nlohmann::json{{"route", route}, {"replies", replies}});
  }
  // Every request so far, oldest first.
  nlohmann::json log() { return nlohmann::json::parse(get("/log")); }
  // Returns once `count` requests on `route` wait in a held reply.
  void wait_held(std::string_view route, int count = 1) {
    get("/held?route=" + std::string(route) + "&count=" + std::to_string(count));
  }
  void release(std::string_view route) { post("/release", nlohmann::json{{"route", route}}); }
  void reset() { post("/reset", nlohmann::json::object()); }
  // Accepts `token` as an API token, as a pairing would have issued it.
  void add_token(const std::string& token) { post("/token", nlohmann::json{{"token", token}}); }
  // Every project with its revision, payload, assets and steps in the order taken.
  nlohmann::json projects() { return nlohmann::json::parse(get("/projects")); }

  // What the sign-in page answers for `state`: the Location of its redirect.
  std::string sign_in_callback(const std::string& state) {
    long status = 0;
    std::string location;
    request(https_origin_ + "/desktop/connect?state=" + state, nullptr, &status, &location);
    return location;
  }

 private:
  std::string get(const std::string& path) { return checked(control_ + path, nullptr); }
  void post(const std::string& path, const nlohmann::json& body) {
    const std::string text = body.dump();
    checked(control_ + path, &text);
  }
  std::string checked(const std::string& url, const std::string* body) {
    long status = 0;
    std::string reply = request(url, body, &status, nullptr);
    if (status != 200) throw std::runtime_error("control " + url + " answered " + std::to_string(status));
    return reply;
  }

  std::string request(const std::string& url, const std::string* body, long* status, std::string* location) {
    CURL* curl = curl_easy_init();
    std::string reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* user) {
          static_cast<std::string*>(user)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    if (body != nullptr) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    }
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    // The header as sent, not curl's normalised form of it.
    struct curl_header* header = nullptr;
    if (location != nullptr && curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
      *location = header->value;
    }
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) throw std::runtime_error("control " + url + ": " + curl_easy_strerror(rc));
    return reply;
  }

  test_tools::TempDir dir_{"velotra-web-editor"};
  pid_t pid_ = -1;
  int input_ = -1;
  std::string https_origin_;
  std::string http_origin_;
  std::string control_;
  std::string ca_file_;
};

}  // namespace web_editor_service
