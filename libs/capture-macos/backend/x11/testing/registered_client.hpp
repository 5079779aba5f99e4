#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "capture_macos/accessibility.hpp"
#include "fixture.hpp"

namespace capture_macos::x11::test_support {

// The X11 backend and the GTK test application, once the application's tree answers on the
// accessibility bus (it registers a little after its window shows): its "Name" entry is
// found at its centre. What most lookups start from.
struct RegisteredClient {
  X11Backends backend;
  std::unique_ptr<TestClient> client;

  // Nothing (and a test failure) when the backend, the application or its tree did not come.
  static std::optional<RegisteredClient> start(const TestClient::Options& options) {
    auto backend = open_backend();
    if (!backend) {
      ADD_FAILURE() << "no X11 backend";
      return std::nullopt;
    }
    auto client = TestClient::start(options);
    if (!client) return std::nullopt;
    const Rect entry = client->name_entry();
    const Point p{entry.x + entry.width / 2, entry.y + entry.height / 2};
    std::optional<SemanticTarget> found;
    if (!eventually([&] {
          found = semantic_target_at(backend->backends(), p.x, p.y);
          return found && found->role == "AXTextField" && found->label == "Name";
        })) {
      ADD_FAILURE() << "the test application's name entry did not answer: "
                    << (found ? found->role.value_or("no role") + " '" + found->label.value_or("") + "'" : "nothing");
      return std::nullopt;
    }
    return RegisteredClient{std::move(*backend), std::move(client)};
  }
};

}  // namespace capture_macos::x11::test_support
