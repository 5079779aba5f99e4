// The page channel under load on a real display and WebKit (run under with-display, release
// build): bursts of commands whose answers range from a few bytes to 2 MB, events to the page
// meanwhile, and a pause long enough for WebKit to release the JavaScript context it keeps in
// this process while idle (about ten seconds after its last use), then the same again. The
// process must survive every round, and every answer and event must arrive once and intact.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "shell/brotli_asset.hpp"
#include "shell/gtk.hpp"
#include "shell/page_context.hpp"

namespace shell {
namespace {

constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>stress</title>
<script src="/assets/s.js"></script>
</head><body>stress</body></html>)HTML";

// The page's end of the channel as ui/src/bridge.ts speaks it, then the rounds.
constexpr std::string_view kScript = R"JS((async () => {
  const handler = window.webkit.messageHandlers.velotra;
  const pending = new Map();
  let nextId = 1;
  const events = [];
  window.__velotraReceive = (ids, names, payloads) => {
    for (let i = 0; i < ids.length; i++) {
      if (ids[i] === 0) {
        events.push(JSON.parse(payloads[i]).seq);
        continue;
      }
      const call = pending.get(ids[i]);
      if (!call) continue;
      pending.delete(ids[i]);
      const reply = JSON.parse(payloads[i]);
      if (reply.ok === true) call.resolve(reply.value); else call.reject(reply.error);
    }
  };
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    handler.postMessage(JSON.stringify({ id, name, args }));
  });
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const sizes = [8, 1000, 65536, 1 << 20, 2 << 20];
  const round = async (burst, eventCount) => {
    const from = events.length;
    await invoke("emit", { count: eventCount });
    const echoes = await Promise.all(Array.from({ length: burst }, (_, i) => invoke("echo", { i, text: "한글 " + i })));
    const echoOk = echoes.filter((e, i) => e.i === i && e.text === "한글 " + i).length;
    const big = await Promise.all(sizes.flatMap((n) => [invoke("big", { n, wide: false }), invoke("big", { n, wide: true })]));
    let refused = null;
    try { await invoke("refuse", {}); } catch (e) { refused = e; }
    while (events.length - from < eventCount) await pause(20);
    const seen = events.slice(from);
    return { echoOk, big: big.map((s) => s.length), refused, events: seen.length, inOrder: seen.every((s, i) => s === i) };
  };
  const first = await round(1000, 3000);
  await pause(11500);
  const second = await round(300, 1000);
  await invoke("report", { rounds: [first, second] });
})();)JS";

using testing::brotli;

// A JSON string of `n` characters: ASCII, or Hangul (text WebKit keeps in 16-bit form).
std::string big_string(std::size_t n, bool wide) {
  std::string s = "\"";
  s.reserve(n * (wide ? 3 : 1) + 2);
  for (std::size_t i = 0; i < n; ++i) s += wide ? "한" : "x";
  s += '"';
  return s;
}

TEST(GtkShellStress, BurstsLargeAnswersEventsAndIdlePauses) {
  Context context = testing::page_context("Velotra Stress", "app.velotra.shellstress");
  const std::string script = brotli(kScript);
  context.assets = {{"/index.html", kPage}, {"/assets/s.js", script, AssetEncoding::Brotli, kScript.size()}};

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> report;
  std::vector<std::thread> emitters;
  std::promise<App> ready;

  Builder builder;
  builder.invoke_handler([&](const App& app, Invoke& call) {
    const auto args = nlohmann::json::parse(call.args);
    if (call.name == "echo") {
      call.responder.resolve(call.args);
    } else if (call.name == "big") {
      call.responder.resolve(big_string(args.at("n").get<std::size_t>(), args.at("wide").get<bool>()));
    } else if (call.name == "refuse") {
      call.responder.reject(R"({"code":"capture_failed","message":"거부","recovery":"retry"})");
    } else if (call.name == "emit") {
      const int count = args.at("count").get<int>();
      std::lock_guard lock(mutex);
      emitters.emplace_back([app, count] {
        for (int i = 0; i < count; ++i) (void)app.emit("tick", R"({"seq":)" + std::to_string(i) + "}");
      });
      call.responder.resolve("null");
    } else if (call.name == "report") {
      {
        std::lock_guard lock(mutex);
        report = call.args;
      }
      changed.notify_all();
      call.responder.resolve("null");
    } else {
      return false;
    }
    return true;
  });
  builder.setup([&](App& app) -> Result<void> {
    ready.set_value(app);
    return {};
  });
  auto built = builder.build(context, make_gtk_backend());
  ASSERT_TRUE(built);
  App app = *built;

  std::thread driver([&] {
    App running = ready.get_future().get();
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(150), [&] { return report.has_value(); });
    running.exit(0);
  });
  EXPECT_EQ(app.run({}), 0);
  driver.join();
  for (auto& t : emitters) t.join();

  ASSERT_TRUE(report.has_value()) << "the page did not finish its rounds";
  const auto rounds = nlohmann::json::parse(*report).at("rounds");
  const nlohmann::json refused =
      nlohmann::json::parse(R"({"code":"capture_failed","message":"거부","recovery":"retry"})");
  const nlohmann::json sizes = {8, 8, 1000, 1000, 65536, 65536, 1 << 20, 1 << 20, 2 << 20, 2 << 20};
  ASSERT_EQ(rounds.size(), 2U);
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(rounds[r].at("echoOk"), r == 0 ? 1000 : 300);
    EXPECT_EQ(rounds[r].at("big"), sizes);
    EXPECT_EQ(rounds[r].at("refused"), refused);
    EXPECT_EQ(rounds[r].at("events"), r == 0 ? 3000 : 1000);
    EXPECT_EQ(rounds[r].at("inOrder"), true);
  }
}

}  // namespace
}  // namespace shell
