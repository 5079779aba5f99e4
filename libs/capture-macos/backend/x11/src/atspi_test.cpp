// The AT-SPI client's registry and what it remembers of each connection, on the test's private
// accessibility bus with its real registry.
#include <gtest/gtest.h>

#include <csignal>

#include "atspi.hpp"
#include "capture_macos/accessibility.hpp"
#include "fixture.hpp"
#include "registered_client.hpp"

namespace capture_macos::x11 {
namespace {

using namespace test_support;

constexpr const char* kRegistryName = "org.a11y.atspi.Registry";

Deadline in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

Point centre(const Rect& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

std::optional<pid_t> owner_of(const char* name) { return accessibility_bus_owner(name); }

std::optional<std::string> label_at(const Backends& backends, Point p) {
  const auto target = semantic_target_at(backends, p.x, p.y);
  return target ? target->label : std::nullopt;
}

// A registry that went (killed, as a crash leaves it) is started again by the accessibility
// bus when the lookups ask it by its name: labels come back by themselves, with no other
// client of the bus to start it, and the announcements of changes are asked of the new one,
// so that a name the application changes afterwards is read anew.
TEST(X11AtspiRegistry, AKilledRegistryIsStartedAgainByTheLookups) {
  auto ready = RegisteredClient::start({Rect{100, 100, 400, 300}, 0xff0000});
  ASSERT_TRUE(ready);
  const Backends backends = ready->backend.backends();
  const auto& client = ready->client;
  const Point name = centre(client->name_entry());

  const auto registry = owner_of(kRegistryName);
  ASSERT_TRUE(registry);
  ASSERT_EQ(::kill(*registry, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return owner_of(kRegistryName) != registry; }));
  EXPECT_FALSE(owner_of(kRegistryName)) << "something else started the registry";

  std::optional<std::string> seen;
  EXPECT_TRUE(eventually(
      [&] {
        seen = label_at(backends, name);
        return seen == "Name";
      },
      20s))
      << seen.value_or("no label");
  const auto again = owner_of(kRegistryName);
  ASSERT_TRUE(again);
  EXPECT_NE(again, registry);

  // Renamed, and moved up by an entry that starts showing below: looked for down the window.
  ASSERT_EQ(::kill(client->pid(), SIGUSR1), 0);
  const Rect window = client->frame();
  EXPECT_TRUE(eventually(
      [&] {
        for (double y = window.y + 5; y < window.y + window.height; y += 10) {
          if (label_at(backends, {name.x, y}) == "Password hint") return true;
        }
        return false;
      },
      20s));
}

// What is remembered of a connection (its process, its toolkit's coordinates) goes with it
// when it leaves the bus: applications that come and go leave nothing behind.
TEST(X11AtspiMemory, AnApplicationIsForgottenWhenItLeavesTheBus) {
  Atspi atspi;
  ASSERT_TRUE(atspi.enabled(in(5s)));
  const auto ask_every_application = [&] {
    for (const auto& a : atspi.applications(in(5s)).value_or(std::vector<AtspiRef>{})) (void)atspi.pid(a.bus, in(5s));
  };
  ask_every_application();
  const std::size_t before = atspi.connections_known();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto client = TestClient::start({Rect{100, 100, 400, 300}, 0xff0000});
    ASSERT_TRUE(client);
    std::optional<AtspiRef> app;
    ASSERT_TRUE(eventually([&] {
      for (const auto& a : atspi.applications(in(5s)).value_or(std::vector<AtspiRef>{})) {
        if (atspi.pid(a.bus, in(5s)) == client->pid()) app = a;
      }
      return app.has_value();
    }));
    const auto toolkit = atspi.toolkit(app->bus, in(5s));  // asked once, then remembered
    ASSERT_TRUE(toolkit);
    EXPECT_EQ(toolkit->name, "gtk");
    EXPECT_GT(atspi.connections_known(), before);
    client->stop();
    EXPECT_TRUE(eventually([&] {
      ask_every_application();
      return atspi.connections_known() <= before;
    }));
  }
}

}  // namespace
}  // namespace capture_macos::x11
