/*
 * These tests run an App on FakeBackend, with the loop on its own thread, so the test thread acts
 * as an outside caller. They cover how page commands are dispatched and answered exactly once,
 * run_on_main and shutdown ordering, run and window events, deep links, setup failure, typed
 * state, and policy composition. Running owns the backend and the app, and its destructor makes
 * sure the loop thread ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "shell/fake_backend.hpp"
#include "shell/shell.hpp"
#include "test_tools/eventually.hpp"

namespace shell {
namespace {

using fake::FakeBackend;

Context test_context() {
  Context c;
  // product_name becomes the title of the default menu's submenu.
  c.config.product_name = "Velotra Desktop";
  c.config.identifier = "app.velotra.test";
  c.config.window.title = "Velotra Desktop";
  return c;
}

// An app on the fake backend, its loop on a thread of the test.
struct Running {
  explicit Running(Builder builder, RunHandler on_run = {}, std::vector<std::string> launch = {}) {
    backend->launch_urls = std::move(launch);
    auto built = builder.build(test_context(), backend);
    EXPECT_TRUE(built);
    app.emplace(*built);
    // run executes on a std::async thread, and its return value becomes the exit code read through
    // exit_code.
    exit_code = std::async(std::launch::async, [this, on_run] { return app->run(on_run); });
  }
  ~Running() {
    // If the loop still runs, terminate ends it; the std::async future's destructor then blocks
    // until run has returned.
    if (exit_code.valid() && exit_code.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      backend->terminate();
    }
  }
  // get can be called only once per Running.
  int wait_exit() { return exit_code.get(); }
  // A zero wait polls without blocking.
  bool exited() { return exit_code.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }

  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::optional<App> app;
  std::future<int> exit_code;
};

TEST(ShellCommands, RoutedOffTheMainThreadAndAnsweredOnce) {
  // This starts true so the check below also fails if the handler never ran.
  std::atomic<bool> on_main{true};
  std::promise<Responder> kept;
  Builder b;
  b.invoke_handler([&](const App& app, Invoke& call) {
    if (call.name == "echo") {
      on_main = app.on_main_thread();
      EXPECT_TRUE(call.responder.resolve(call.args));
      // Once a responder has answered, any later answer returns false.
      EXPECT_FALSE(call.responder.reject("\"late\""));  // the first answer stands
      return true;
    }
    if (call.name == "later") {
      kept.set_value(call.responder);
      return true;
    }
    // The call counts as handled but is never answered, yet the page still receives a failed
    // answer, checked below.
    if (call.name == "dropped") return true;  // never answered
    // Returning false makes dispatch reject the call with command_not_found, whose text is checked
    // below.
    return false;
  });
  Running r(std::move(b));
  // Commands are sent only once the loop is up.
  r.backend->wait_ready();

  auto echo = r.backend->invoke("echo", R"({"a":1})").get();
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.json, R"({"a":1})");
  // The handler ran on a command pool thread, not on the main thread.
  EXPECT_FALSE(on_main.load());

  auto unknown = r.backend->invoke("nope").get();
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, "\"Command nope not found\"");

  auto dropped = r.backend->invoke("dropped").get();
  EXPECT_FALSE(dropped.ok);

  // A command answered later, from another thread, still reaches the page once.
  auto later = r.backend->invoke("later");
  auto responder = kept.get_future().get();
  // The responder is copied out of the handler and resolved from a thread the pool does not own.
  std::thread([responder] { responder.resolve("42"); }).join();
  auto answer = later.get();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, "42");
}

TEST(ShellCommands, ABlockedCommandDoesNotStallTheLoopOrOtherCommands) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Builder b;
  b.invoke_handler([&](const App& app, Invoke& call) {
    if (call.name == "block") {
      // Waiting for the main thread from a command works while another command blocks.
      EXPECT_TRUE(app.run_on_main([] {}));
      released.wait();
    }
    call.responder.resolve("null");
    return true;
  });
  Running r(std::move(b));
  r.backend->wait_ready();
  auto blocked = r.backend->invoke("block");
  // quick is answered while block still holds one of the pool's threads.
  EXPECT_TRUE(r.backend->invoke("quick").get().ok);
  r.backend->activate_menu("anything");  // the loop still serves
  release.set_value();
  EXPECT_TRUE(blocked.get().ok);
}

TEST(ShellCommands, MessagesAreReadOrRefusedWhole) {
  std::vector<std::string> seen;
  std::mutex m;
  Builder b;
  b.invoke_handler([&](const App&, Invoke& call) {
    {
      std::lock_guard lock(m);
      seen.push_back(call.name + " " + call.args);
    }
    call.responder.resolve("null");
    return true;
  });
  Running r(std::move(b));
  r.backend->wait_ready();
  const std::string malformed = "\"malformed command message\"";
  struct Case {
    std::string message;
    std::string answer;  // "" = dispatched and answered null
  };
  const std::vector<Case> cases = {
      {R"({"name":"a","args":{"z":1,"y":[]}})", ""},
      {R"({"args":{},"name":"b"})", ""},
      {R"({"name":"c"})", ""},
      {"not json", malformed},
      {R"(["a",{}])", malformed},
      {R"({"name":7,"args":{}})", malformed},
      {R"({"args":{}})", malformed},
      {R"({"name":"a","args":null})", malformed},
      {R"({"name":"a","args":{}} trailing)", malformed},
      {std::string(kMaxCommandMessageBytes + 1, ' '),
       "\"command message too large: " + std::to_string(kMaxCommandMessageBytes + 1) + " bytes, at most " +
           std::to_string(kMaxCommandMessageBytes) + "\""},
  };
  for (const auto& c : cases) {
    auto answer = r.backend->send_message(c.message).get();
    // A non-empty expected answer means the message must be refused.
    EXPECT_EQ(answer.ok, c.answer.empty()) << c.message.substr(0, 40);
    EXPECT_EQ(answer.json, c.answer.empty() ? "null" : c.answer) << c.message.substr(0, 40);
  }
  // Arguments reach the command as the page wrote them.
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<std::string>{R"(a {"z":1,"y":[]})", "b {}", "c {}"}));
}

TEST(ShellCommands, ACommandStillRunningWhenTheLoopEndsIsWaitedForByTheLoopsThread) {
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> main_refused{false};
  Builder b;
  b.invoke_handler([&](const App& app, Invoke& call) {
    // This signals that the handler now holds a pool thread.
    started.set_value();
    released.wait();
    // No loop serves the main thread any more: refused, never waited for.
    main_refused = !app.run_on_main([] {});
    call.responder.resolve("1");
    return true;
  });
  auto r = std::make_unique<Running>(std::move(b));
  r->backend->wait_ready();
  auto answer = r->backend->invoke("hold");
  started.get_future().wait();
  // The loop ends while the command is still blocked.
  r->backend->terminate();
  // Released once the loop no longer serves the main thread, and with no handle on the app
  // but the command's and this thread's: had run not waited, this thread would have let go of
  // it, the command's own reference would be the last, and the pool would join its own thread.
  std::thread releaser([&, watching = std::optional<App>(*r->app)]() mutable {
    test_tools::eventually([&] { return !watching->run_on_main([] {}); }, std::chrono::seconds(30),
                           std::chrono::milliseconds(1));
    watching.reset();
    release.set_value();
  });
  // run returns only after end_of_loop has joined the pool, so the blocked command has finished by
  // now; terminate leads to exit code 0.
  EXPECT_EQ(r->wait_exit(), 0);
  auto backend = r->backend;
  // Drops the test's own handle, leaving the releaser's copy and the command's.
  r.reset();
  releaser.join();
  EXPECT_TRUE(main_refused.load());
  EXPECT_TRUE(answer.get().ok);
  // Each page reply was released on the main thread, by end_of_loop's final drain.
  EXPECT_EQ(backend->replies_released_off_main.load(), 0);
}

TEST(ShellCommands, DroppingTheAppWhileCommandsAndTasksRunIsSound) {
  // Forty rounds vary the sleeps by round % 5 and round % 3 to shift the interleavings.
  for (int round = 0; round < 40; ++round) {
    std::mutex m;
    std::vector<std::thread> tasks;  // the test's stand-in for a task runtime
    Builder b;
    b.invoke_handler([&](const App& app, Invoke& call) {
      if (call.name == "slow") {
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        (void)app.run_on_main([] {});
        (void)app.emit("e", "null");
        call.responder.resolve("null");
      } else if (call.name == "task") {
        // Answered later from a thread that keeps its own handle on the app.
        std::lock_guard lock(m);
        // The thread copies app, so it keeps the Application alive until it finishes.
        tasks.emplace_back([app, responder = call.responder, round] {
          std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 3)));
          (void)app.run_on_main([] {});
          responder.resolve("null");
        });
      } else if (call.name != "dropped") {
        return false;
      }
      return true;
    });
    auto r = std::make_unique<Running>(std::move(b));
    r->backend->wait_ready();
    std::vector<std::future<fake::Answer>> answers;
    const char* names[] = {"slow", "task", "dropped", "unknown"};
    // Names rotate with an offset of round: for example, round 1 sends task, dropped, unknown,
    // slow and so on, three of each.
    for (int i = 0; i < 12; ++i) answers.push_back(r->backend->invoke(names[(i + round) % 4]));
    // Even rounds end the loop before the app is dropped; odd rounds leave that to Running's
    // destructor.
    if (round % 2 == 0) r->backend->terminate();
    auto backend = r->backend;
    r.reset();  // ends the loop if it still runs, and drops the app
    {
      std::lock_guard lock(m);
      for (auto& t : tasks) t.join();
    }
    // Every call got its one answer, and every page reply died on the main thread.
    for (auto& a : answers) EXPECT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(backend->replies_released_off_main.load(), 0);
  }
}

TEST(ShellMainThread, RunOnMainWaitsFromOtherThreadsAndRunsInlineOnMain) {
  // The default Builder has no handlers at all.
  Running r{Builder{}};
  r.backend->wait_ready();
  bool ran_on_main = false;
  ASSERT_TRUE(r.app->run_on_main([&] {
    // Checked from inside the task, which the call ran on the main thread.
    ran_on_main = r.app->on_main_thread();
    // Nested: already on the main thread, so it runs at once instead of deadlocking.
    EXPECT_TRUE(r.app->run_on_main([] {}));
  }));
  EXPECT_TRUE(ran_on_main);
}

TEST(ShellRunEvents, ExitRequestsPassTheRunHandlerWhichMayPreventThem) {
  std::atomic<bool> block{true};
  std::vector<RunEvent::Kind> seen;
  std::mutex m;
  RunHandler on_run = [&](const App&, RunEvent& e) {
    std::lock_guard lock(m);
    seen.push_back(e.kind);
    if (e.kind == RunEvent::Kind::ExitRequested && block) e.prevent_exit();
  };
  Running r(Builder{}, on_run);
  r.backend->wait_ready();
  // First request: exit(0), prevented by the handler.
  r.app->exit(0);
  // Second request, from the backend, is also prevented.
  r.backend->request_exit_without_windows();
  // Waits on the main thread so that both requests have been handled before exited is checked.
  r.backend->on_main([] {});
  EXPECT_FALSE(r.exited());
  block = false;
  // Third request is allowed, so finish(7) emits Exit and quits with code 7.
  r.app->exit(7);
  EXPECT_EQ(r.wait_exit(), 7);
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<RunEvent::Kind>{RunEvent::Kind::Ready, RunEvent::Kind::ExitRequested,
                                               RunEvent::Kind::ExitRequested, RunEvent::Kind::ExitRequested,
                                               RunEvent::Kind::Exit}));
}

TEST(ShellRunEvents, SystemTerminationIsNotAnExitRequest) {
  std::atomic<int> requests{0};
  RunHandler on_run = [&](const App&, RunEvent& e) {
    if (e.kind == RunEvent::Kind::ExitRequested) {
      ++requests;
      e.prevent_exit();
    }
  };
  Running r(Builder{}, on_run);
  r.backend->wait_ready();
  // terminate goes straight to finish(0), so the run handler never sees an ExitRequested it could
  // prevent.
  r.backend->terminate();
  EXPECT_EQ(r.wait_exit(), 0);
  EXPECT_EQ(requests.load(), 0);
}

TEST(ShellRunEvents, ReopenTellsWhetherTheWindowIsVisible) {
  std::vector<bool> visible;
  RunHandler on_run = [&](const App&, RunEvent& e) {
    // has_visible_windows comes from the backend's visibility of the configured window's label.
    if (e.kind == RunEvent::Kind::Reopen) visible.push_back(e.has_visible_windows);
  };
  Running r(Builder{}, on_run);
  r.backend->wait_ready();
  r.backend->reopen();
  ASSERT_TRUE(r.app->window("main")->hide());
  r.backend->reopen();
  // Read on the main thread, where the run handler appended to visible.
  r.backend->on_main([&] { EXPECT_EQ(visible, (std::vector<bool>{true, false})); });
}

TEST(ShellWindows, CloseRequestsMayBePrevented) {
  std::atomic<bool> prevent{true};
  Builder b;
  b.on_window_event([&](const Window& w, WindowEvent& e) {
    if (w.label() == "main" && e.kind == WindowEvent::Kind::CloseRequested && prevent) e.prevent_close();
  });
  Running r(std::move(b));
  r.backend->wait_ready();
  // request_close reports false while the close is prevented, and the window stays.
  EXPECT_FALSE(r.backend->request_close("main"));
  EXPECT_TRUE(r.app->window("main").has_value());
  prevent = false;
  EXPECT_TRUE(r.backend->request_close("main"));
  EXPECT_FALSE(r.app->window("main").has_value());
}

TEST(ShellDeepLinks, LaunchUrlsAreCurrentAndLaterOnesReachSubscribers) {
  std::vector<std::string> payloads;
  std::optional<std::vector<std::string>> at_setup;
  Builder b;
  b.deep_links().setup([&](App& app) -> Result<void> {
    // Inside setup, current_urls already holds the launch URLs given to the backend.
    at_setup = *app.current_urls();
    app.on_open_urls([&](const std::string& payload) { payloads.push_back(payload); });
    return {};
  });
  Running r(std::move(b), {}, {"velotra://one"});
  r.backend->wait_ready();
  r.backend->open_urls({"velotra://two", "velotra://three?x=\"y\""});
  r.backend->on_main([&] {
    ASSERT_TRUE(at_setup.has_value());
    EXPECT_EQ(*at_setup, std::vector<std::string>{"velotra://one"});
    // Each open_urls batch reaches a subscriber as one JSON array string, with inner quotes
    // escaped.
    EXPECT_EQ(payloads, std::vector<std::string>{R"(["velotra://two","velotra://three?x=\"y\""])"});
  });
  auto now = r.app->current_urls();
  ASSERT_TRUE(now && *now);
  // current_urls is replaced by the latest batch.
  EXPECT_EQ(now->value().front(), "velotra://two");
}

TEST(ShellSetup, AFailingSetupHookEndsTheLoopWith101) {
  Builder b;
  b.setup([](App&) -> Result<void> { return base::fail(Error{"no status item"}); });
  Running r(std::move(b));
  // wait_ready is not used because the failing setup makes loop_ready finish with 101 and the loop
  // can end first.
  EXPECT_EQ(r.wait_exit(), 101);
}

TEST(ShellState, ByTypeOnceEach) {
  struct Counter {
    int n = 0;
  };
  Builder b;
  b.manage(std::make_shared<Counter>(Counter{3}));
  Running r(std::move(b));
  r.backend->wait_ready();
  ASSERT_TRUE(r.app->state<Counter>());
  EXPECT_EQ(r.app->state<Counter>()->n, 3);
  // The type is already managed, so this second Counter is refused and the stored n stays 3.
  EXPECT_FALSE(r.app->manage(std::make_shared<Counter>()));
  // A type never managed yields null.
  EXPECT_EQ(r.app->state<std::string>(), nullptr);
}

TEST(ShellPolicy, HashesJoinTheScriptDirectiveWithoutWideningIt) {
  struct Case {
    std::string policy;
    std::vector<std::string> hashes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"default-src 'self'; img-src 'self'", {}, "default-src 'self'; img-src 'self'"},
      {"default-src 'self'; img-src 'self'",
       {"'sha256-A='"},
       "default-src 'self'; img-src 'self'; script-src 'self' 'sha256-A='"},
      {"default-src 'none'; script-src 'self'",
       {"'sha256-A='", "'sha256-B='"},
       "default-src 'none'; script-src 'self' 'sha256-A=' 'sha256-B='"},
      {" default-src 'self' ;; ", {}, "default-src 'self'"},
  };
  // Going by these cases, hashes are appended to an existing script-src, or else a new script-src
  // 'self' with them is added at the end; no hashes leaves the directives unchanged, and in every
  // case stray spaces and empty directives are dropped.
  for (const auto& c : cases) EXPECT_EQ(compose_csp(c.policy, c.hashes), c.expected) << c.policy;
}

}  // namespace
}  // namespace shell
