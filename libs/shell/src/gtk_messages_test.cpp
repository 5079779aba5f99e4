// Command messages past the cap on a real display and WebKit (run under with-display): texts
// posted together are each refused with the too-large error from their length, without a copy
// of their characters, and the memory they took goes back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>

#include "shell/gtk.hpp"
#include "shell/messages_page.hpp"
#include "shell/page_context.hpp"

namespace shell {
namespace {

// Two texts of 50 MiB, one after the other, each after a mark, then what each was answered.
constexpr std::string_view kBody = R"JS(  const length = 50 * 1024 * 1024;
  const pad = "x".repeat(length - `{"id":N,"pad":""}`.length);
  const answers = [];
  for (let i = 0; i < 2; i++) {
    await invoke("start", {});
    answers.push(await post(`,"pad":"${pad}"}`));
  }
  await invoke("done", { errors: answers.map((a) => a.ok === false ? a.error : a) });)JS";

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELOTRA_SANITIZED_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VELOTRA_SANITIZED_ALLOCATOR)
constexpr bool kPlainAllocator = false;  // the sanitizer's allocator keeps what is freed
#else
constexpr bool kPlainAllocator = true;
#endif

TEST(GtkShellMessages, TextsPastTheCapAreRefusedAtTheCostOfTheirOwnBytes) {
  Context context = testing::page_context("Velotra Messages", "app.velotra.shellmessages");
  const testing::MessagesPage page(kBody);
  context.assets = page.assets();

  long start_kib = 0;
  long peak_kib = 0;
  long after_kib = 0;
  // Each text's peak is taken over what was resident when it was posted: what WebKit frees of
  // one text only later (on a loaded machine, after the next has come) is not the next one's
  // cost. The peak is the first start plus the largest of them.
  long text_start_kib = 0;
  long growth_kib = 0;
  const auto close_text = [&] {
    if (text_start_kib == 0) return;
    growth_kib = std::max(growth_kib, testing::process_status_kib("VmHWM:") - text_start_kib);
  };
  std::string errors;
  Builder builder;
  builder.invoke_handler([&](const App& app, Invoke& call) {
    if (call.name == "start") {
      close_text();
      text_start_kib = testing::restart_peak_kib();
      if (start_kib == 0) start_kib = text_start_kib;
    } else if (call.name == "done") {
      close_text();
      peak_kib = start_kib + growth_kib;
      errors = call.args;
      testing::exit_after_rest(app, std::chrono::seconds(2), after_kib);
    } else {
      return false;
    }
    call.responder.resolve("null");
    return true;
  });
  auto built = builder.build(context, make_gtk_backend());
  ASSERT_TRUE(built);
  ASSERT_EQ(built->run({}), 0);
  ASSERT_FALSE(errors.empty()) << "the page did not finish";
  EXPECT_EQ(nlohmann::json::parse(errors).at("errors"),
            nlohmann::json(2, "command message too large: more than 16777216 bytes"));
  if (!kPlainAllocator) return;
  // WebKit holds a text about three times while it hands it over (its message, the message
  // decoded, the string); a refusal adds nothing to that. Converting the text to measure it
  // added about one and a half texts more.
  const long text_kib = 50L * 1024;
  EXPECT_LT(peak_kib - start_kib, text_kib * 7 / 2) << "start " << start_kib << " KiB, peak " << peak_kib;
  EXPECT_LT(after_kib - start_kib, 64L * 1024) << "start " << start_kib << " KiB, after " << after_kib;
}

// Texts past the cap in UTF-16 units whose characters take more than one byte each: Hangul
// (3 bytes a unit), pairs (2 a unit) and both with ASCII between. Each is refused from its
// length, answered to its own call, with no count of its bytes: counting them would convert
// the whole text on the main thread.
constexpr std::string_view kWideBody = R"JS(  const cap = 16 * 1024 * 1024;
  const answers = [];
  const bytes = [];
  for (const unit of ["가", "😀", "a😀가"]) {
    const rest = `,"pad":"${unit.repeat(Math.ceil(cap / unit.length) + 7)}"}`;
    bytes.push(new TextEncoder().encode(`{"id":${answers.length + 1}` + rest).length);
    answers.push(await post(rest));
  }
  await invoke("done", { errors: answers.map((a) => a.ok === false ? a.error : a), bytes });)JS";

TEST(GtkShellMessages, TextsPastTheCapInUnitsAreRefusedUncounted) {
  Context context = testing::page_context("Velotra Messages", "app.velotra.shellmessages");
  const testing::MessagesPage page(kWideBody);
  context.assets = page.assets();
  std::string done;
  Builder builder;
  builder.invoke_handler([&](const App& app, Invoke& call) {
    if (call.name != "done") return false;
    done = call.args;
    call.responder.resolve("null");
    app.exit(0);
    return true;
  });
  auto built = builder.build(context, make_gtk_backend());
  ASSERT_TRUE(built);
  ASSERT_EQ(built->run({}), 0);
  ASSERT_FALSE(done.empty()) << "the page did not finish";
  const auto args = nlohmann::json::parse(done);
  EXPECT_EQ(args.at("errors"),
            nlohmann::json(args.at("bytes").size(), "command message too large: more than 16777216 bytes"));
}

}  // namespace
}  // namespace shell
