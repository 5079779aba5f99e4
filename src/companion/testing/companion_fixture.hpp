/*
 * Test helpers for the companion: a recording CompanionApp keeps emitted and submitted events
 * under one mutex, optionally passes submissions to a test-supplied engine, and lets tests block
 * until a condition over the recordings holds; builders produce a semantic event's JSON with
 * per-field replacement or removal.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "companion/manager.hpp"

namespace velotra_desktop_lib::companion::testing {

// Records the events sent to the page and hands events to a stand-in engine.
class RecordingApp final : public CompanionApp {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload_json));
    changed_.notify_all();
  }
  // The event is recorded before the engine runs, so it stays recorded even if the engine fails.
  // The engine is copied under the lock and called outside it, so it may call back into this
  // object without deadlocking. With no engine set, the submission succeeds.
  smart_capture::Fallible<void> submit_companion(capture_protocol::CompanionSemanticEvent event) override {
    std::function<smart_capture::Fallible<void>(capture_protocol::CompanionSemanticEvent)> engine;
    {
      std::lock_guard lock(mutex_);
      submitted_.push_back(event);
      engine = engine_;
    }
    if (engine) return engine(std::move(event));
    return {};
  }
  void set_engine(std::function<smart_capture::Fallible<void>(capture_protocol::CompanionSemanticEvent)> engine) {
    std::lock_guard lock(mutex_);
    engine_ = std::move(engine);
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<capture_protocol::CompanionSemanticEvent> submitted() {
    std::lock_guard lock(mutex_);
    return submitted_;
  }
  // Waits, generously, until `done` holds; it is tested again after every event.
  bool wait_until(const std::function<bool()>& done) {
    // The predicate runs with the mutex released so it may call events() or submitted(). It is
    // also checked once before waiting; false means 30 seconds passed without it holding.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      lock.unlock();
      const bool ok = done();
      lock.lock();
      return ok;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<capture_protocol::CompanionSemanticEvent> submitted_;
  std::function<smart_capture::Fallible<void>(capture_protocol::CompanionSemanticEvent)> engine_;
};

// A valid semantic event's JSON, key by key in declaration order; a test replaces or removes
// what it is about.
inline std::map<std::string, std::string> event_fields() {
  return {{"01eventId", R"("e1")"},
          {"02eventType", R"("click")"},
          {"03occurredAtMs", "1700000000000"},
          {"04url", R"("https://example.test/orders")"},
          {"05selector", R"("a#orders")"},
          {"06label", R"("주문")"},
          {"07accessibleName", "null"},
          {"08role", R"("link")"},
          {"09targetRect", R"({"x":20,"y":20,"width":80,"height":20})"},
          {"10clientPoint", R"({"x":40,"y":30})"},
          {"11viewport", R"({"width":800,"height":520,"devicePixelRatio":1})"},
          {"12windowGeometry",
           R"({"screenX":100,"screenY":100,"outerWidth":800,"outerHeight":600,"innerWidth":800,"innerHeight":520})"},
          {"13sensitive", "false"},
          {"14tabId", "3"},
          {"15windowId", "9"}};
}

// `fields` by event_fields' names with or without their two-digit order prefix.
inline std::string event_json(const std::map<std::string, std::string>& overrides = {}) {
  // Each override key is compared with a field name minus its first two characters, so {"label",
  // "null"} sets 06label; unmatched keys are ignored.
  auto fields = event_fields();
  for (const auto& [key, value] : overrides) {
    for (auto& [k, v] : fields) {
      if (k.substr(2) == key) v = value;
    }
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : fields) {
    // This value omits the field, e.g. {"sensitive", "<absent>"}; the map's sort on the prefix
    // keeps output in prefix order.
    if (v == "<absent>") continue;
    if (!first) out += ",";
    first = false;
    out += "\"" + k.substr(2) + "\":" + v;
  }
  return out + "}";
}

}  // namespace velotra_desktop_lib::companion::testing
