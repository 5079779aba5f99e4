#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/brotli_asset.hpp"
#include "shell/shell.hpp"

namespace shell::testing {

// A page that makes its own command messages: the channel's end as the page speaks it
// (`post` sends a text after its id, `invoke` a command, each resolved with the answer's
// envelope), then `body`, which may await them. Keeps the assets' bytes.
class MessagesPage {
 public:
  explicit MessagesPage(std::string_view body)
      : script_(std::string(kChannel) + std::string(body) + "\n})();"), compressed_(brotli(script_)) {}

  [[nodiscard]] std::vector<EmbeddedAsset> assets() const {
    return {{"/index.html", kPage}, {"/assets/m.js", compressed_, AssetEncoding::Brotli, script_.size()}};
  }

 private:
  static constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>messages</title><script src="/assets/m.js"></script></head>
<body>messages</body></html>)HTML";
  static constexpr std::string_view kChannel = R"JS((async () => {
  const handler = window.webkit.messageHandlers.velotra;
  const pending = new Map();
  let nextId = 1;
  window.__velotraReceive = (ids, names, payloads) => {
    for (let i = 0; i < ids.length; i++) {
      const resolve = pending.get(ids[i]);
      if (!resolve) continue;
      pending.delete(ids[i]);
      resolve(JSON.parse(payloads[i]));
    }
  };
  const post = (rest) => new Promise((resolve) => {
    const id = nextId++;
    pending.set(id, resolve);
    handler.postMessage(`{"id":${id}` + rest);
  });
  const invoke = (name, args) => post("," + JSON.stringify({ name, args }).slice(1));
)JS";

  std::string script_;
  std::string compressed_;
};

// A line of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when absent.
inline long process_status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return 0;
}

// Starts the peak of what is resident (VmHWM) anew from here; what is resident now, in KiB.
inline long restart_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return process_status_kib("VmRSS:");
}

// Ends `app` once `rest` has passed, `after_kib` then set to what it still holds resident (what
// the texts took and did not give back). Waited for on a thread of its own, the app serving
// meanwhile; read `after_kib` once the app's run has returned.
inline void exit_after_rest(const App& app, std::chrono::seconds rest, long& after_kib) {
  std::thread([app, rest, &after_kib] {
    std::this_thread::sleep_for(rest);
    after_kib = process_status_kib("VmRSS:");
    app.exit(0);
  }).detach();
}

}  // namespace shell::testing
