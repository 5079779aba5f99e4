// Big page messages through the real GTK shell and WebKit (run under testing/with-display):
// the page posts twenty 50 MiB texts at once, each past the command message cap. Every one must
// be refused with the too-large error, the app's peak resident memory must grow by no more
// than the texts themselves (WebKit hands each over whole), and what it took must go back.
//
// ratio: peak growth/bytes posted, one round.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ratio.hpp"
#include "shell/brotli_asset.hpp"
#include "shell/gtk.hpp"

namespace {

constexpr int kTexts = 20;
constexpr std::size_t kTextBytes = std::size_t{50} << 20;

constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>messages</title><script src="/assets/m.js"></script></head>
<body>messages</body></html>)HTML";

constexpr std::string_view kScript = R"JS((async () => {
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
  const pad = "x".repeat(50 * 1024 * 1024 - 32);
  await invoke("start", {});
  const answers = await Promise.all(Array.from({ length: 20 }, () => post(`,"pad":"${pad}"}`)));
  const refused = answers.filter((a) => a.ok === false && /^command message too large/.test(a.error)).length;
  await invoke("done", { refused });
})();)JS";

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string_view(key).size()));
  }
  return 0;
}

}  // namespace

int main() {
  using namespace shell;
  Context context;
  context.config.product_name = "Velotra Messages";
  context.config.identifier = "app.velotra.benchmessages";
  context.config.window.title = "Velotra Messages";
  context.config.csp = "default-src 'self'";
  const std::string script = shell::testing::brotli(kScript);
  context.assets = {{"/index.html", kPage}, {"/assets/m.js", script, AssetEncoding::Brotli, kScript.size()}};

  long start_kib = 0;
  long peak_kib = 0;
  long after_kib = 0;
  int refused = -1;
  Builder builder;
  builder.invoke_handler([&](const App& app, Invoke& call) {
    if (call.name == "start") {
      // The peak from here on.
      std::ofstream("/proc/self/clear_refs") << "5";
      start_kib = status_kib("VmRSS:");
    } else if (call.name == "done") {
      peak_kib = status_kib("VmHWM:");
      refused = nlohmann::json::parse(call.args).at("refused").get<int>();
      std::thread([app, &after_kib] {
        // What the app still holds once the texts are gone.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        after_kib = status_kib("VmRSS:");
        app.exit(0);
      }).detach();
    } else {
      return false;
    }
    call.responder.resolve("null");
    return true;
  });
  auto built = builder.build(context, make_gtk_backend());
  if (!built) return 2;
  const int code = built->run({});
  if (code != 0 || refused < 0) {
    std::fprintf(stderr, "the page did not finish\n");
    return 1;
  }
  const double posted_mib = static_cast<double>(kTexts) * static_cast<double>(kTextBytes) / (1 << 20);
  const double peak_mib = static_cast<double>(peak_kib - start_kib) / 1024;
  const double after_mib = static_cast<double>(after_kib - start_kib) / 1024;
  std::printf(
      "%d texts of 50 MiB, %d refused as too large; start %.0f MiB, peak +%.0f MiB (%.0f MiB posted), "
      "%+.0f MiB after\n",
      kTexts, refused, static_cast<double>(start_kib) / 1024, peak_mib, posted_mib, after_mib);
  bench::print_ratio("peak growth", "bytes posted", peak_mib / posted_mib, 1, "round");
  return refused == kTexts ? 0 : 1;
}
