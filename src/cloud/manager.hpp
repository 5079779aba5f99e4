#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cloud/cloud_error.hpp"
#include "cloud/config.hpp"
#include "cloud/connection.hpp"
#include "cloud/upload.hpp"
#include "cloud/upload_records.hpp"

namespace platform {
class Opener;
class SecretStore;
}  // namespace platform

namespace velotra_desktop_lib::cloud {

inline constexpr std::string_view kConnectionUpdated = "desktop-connection-updated";

// What the link needs of the running application: the shell's events and main window and
// the shared task runtime in the app, a recording stand-in in tests.
class LinkApp {
 public:
  virtual ~LinkApp() = default;
  // Sends an event to every listener of the page; a failure to send is ignored.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Shows the main window and then gives it the focus, when it exists; failures are ignored.
  virtual void show_main_window() = 0;
  // Runs `task` on the shared task runtime; nobody waits for it.
  virtual void spawn(std::function<void()> task) = 0;
};
using AppHandle = std::shared_ptr<LinkApp>;

// The link to one web editor account. A small handle, copied freely: every copy shares the
// one state behind the "cloud connection lock". No network request is made under it.
class DesktopCloudManager {
 public:
  DesktopCloudManager(CloudConfig config, std::shared_ptr<platform::SecretStore> secrets,
                      std::shared_ptr<platform::Opener> opener);

  // The state as the page sees it; lifts "disconnected" to "connected" when a usable
  // credential is stored. Sends no event.
  [[nodiscard]] DesktopConnectionSnapshot snapshot() const;
  // A new pairing state, then the sign-in page in the browser. Sends no event.
  [[nodiscard]] base::Result<DesktopConnectionSnapshot, CloudError> begin_connection() const;
  // Deletes the stored credential and forgets everything. Sends no event.
  [[nodiscard]] base::Result<DesktopConnectionSnapshot, CloudError> disconnect() const;
  // "failed" with `message` as the last error, announced while the lock is held.
  void fail_and_emit(const AppHandle& app, std::string message) const;
  // An import link sets the upload target; a pairing callback whose state is the pending one
  // starts the exchange on the task runtime; anything else fails the link.
  void accept_deep_link(const AppHandle& app, std::string_view url) const;

  // One finished session into a project of the web editor, resumable through the session's
  // outbox; on success the directory is gone and the import target cleared. Sends no event.
  // Blocks on the service: the command runs it as a task.
  [[nodiscard]] base::Result<CloudUploadSnapshot, CloudError> upload(const UploadPlace& place,
                                                                     std::string_view directory,
                                                                     const CloudUploadCommands& commands) const;

  [[nodiscard]] const CloudConfig& config() const;
  [[nodiscard]] platform::SecretStore& secrets() const;

  // Whether the calling thread holds the "cloud connection lock": for the checks that an
  // event goes out under it, or not.
  [[nodiscard]] bool lock_held_here() const;

 private:
  struct Shared;
  class Held;
  void run_exchange(const AppHandle& app, const std::string& code) const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velotra_desktop_lib::cloud
