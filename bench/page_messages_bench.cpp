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
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "ratio.hpp"
#include "shell/gtk.hpp"
#include "shell/messages_page.hpp"
#include "shell/page_context.hpp"

namespace {

constexpr int kTexts = 20;
constexpr std::size_t kTextBytes = std::size_t{50} << 20;

constexpr std::string_view kBody = R"JS(  const pad = "x".repeat(50 * 1024 * 1024 - 32);
  await invoke("start", {});
  const answers = await Promise.all(Array.from({ length: 20 }, () => post(`,"pad":"${pad}"}`)));
  const refused = answers.filter((a) => a.ok === false && /^command message too large/.test(a.error)).length;
  await invoke("done", { refused });)JS";

}  // namespace

int main() {
  using namespace shell;
  Context context = shell::testing::page_context("Velotra Messages", "app.velotra.benchmessages");
  const shell::testing::MessagesPage page(kBody);
  context.assets = page.assets();

  long start_kib = 0;
  long peak_kib = 0;
  long after_kib = 0;
  int refused = -1;
  Builder builder;
  builder.invoke_handler([&](const App& app, Invoke& call) {
    if (call.name == "start") {
      start_kib = shell::testing::restart_peak_kib();
    } else if (call.name == "done") {
      peak_kib = shell::testing::process_status_kib("VmHWM:");
      refused = nlohmann::json::parse(call.args).at("refused").get<int>();
      shell::testing::exit_after_rest(app, std::chrono::seconds(3), after_kib);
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
