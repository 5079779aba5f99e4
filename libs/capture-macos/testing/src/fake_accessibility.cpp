/*
 * Scripts an accessibility tree for tests. Elements live in a map keyed by string, and the handles
 * given out are FakeAxElement objects that carry only that key, so every query looks the key up
 * again and sees the tree as it is now. Each query first appends an AxCall to a log the test reads
 * back. Hit testing walks the elements newest first. Attribute and pid queries wait out the
 * element's scripted delay against the caller's deadline with the mutex released. One mutex guards
 * all state, so the test and the code under test may call from different threads.
 */
#include "capture_macos/fake_accessibility.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "wait_within.hpp"

namespace capture_macos::fake {
namespace {

// Key of the handle system_wide_element returns; attribute treats it apart and answers only the
// focused element for it.
constexpr std::string_view kSystemWideKey = "<system-wide>";

class FakeAxElement final : public AxElement {
 public:
  explicit FakeAxElement(std::string key) : key_(std::move(key)) {}
  [[nodiscard]] std::string identity() const override { return key_; }
  [[nodiscard]] const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// Handles hold no element data, so a handle made before an element is removed or replaced reads
// whatever its key names at query time.
AxElementRef handle(const std::string& key) { return std::make_shared<FakeAxElement>(key); }

// A null handle, or one from another implementation, gives an empty key; queries on it are still
// recorded under that key.
std::string key_of(const AxElementRef& element) {
  const auto* fake = dynamic_cast<const FakeAxElement*>(element.get());
  return fake == nullptr ? std::string() : fake->key();
}

// Edges count as inside: Rect{10, 10, 5, 5} holds (10, 10) and (15, 15) but not (15.5, 12).
bool frame_holds(const Rect& r, float x, float y) {
  return r.x <= x && x <= r.x + r.width && r.y <= y && y <= r.y + r.height;
}

}  // namespace

struct FakeAccessibility::State {
  mutable std::mutex mutex;

  // insertion_order holds the same keys as this map; element_at_position relies on it, since
  // elements.at throws for a missing key.
  std::map<std::string, FakeElement, std::less<>> elements;
  std::vector<std::string> insertion_order;
  std::map<std::int32_t, std::string> applications;
  std::optional<std::string> focused;
  // Outer empty means hit testing by frames; when set, the inner key alone decides the answer.
  std::optional<std::optional<std::string>> at_override;
  std::vector<AxCall> ax_calls;

  void record(std::string element, std::string what, Deadline deadline) {
    ax_calls.push_back(AxCall{std::move(element), std::move(what), deadline});
  }

  // The element's scripted delay, or nothing when the key names no element.
  std::optional<milliseconds> element_delay(const std::string& key) const {
    const auto found = elements.find(key);
    if (found == elements.end()) return std::nullopt;
    return found->second.delay;
  }

  AxValue list_of(const std::vector<std::string>& keys) const {
    std::vector<AxElementRef> out;
    out.reserve(keys.size());
    for (const auto& key : keys) out.push_back(elements.contains(key) ? handle(key) : nullptr);
    return out;
  }
};

FakeAccessibility::FakeAccessibility() : state_(std::make_unique<State>()) {}
FakeAccessibility::~FakeAccessibility() = default;

// Erasing before appending moves a re-added key to the newest place, so it wins hit tests over
// older overlapping frames; the element itself is replaced whole.
void FakeAccessibility::add_element(const std::string& key, FakeElement element) {
  const std::lock_guard lock(state_->mutex);
  std::erase(state_->insertion_order, key);
  state_->insertion_order.push_back(key);
  state_->elements[key] = std::move(element);
}

void FakeAccessibility::remove_element(const std::string& key) {
  const std::lock_guard lock(state_->mutex);
  std::erase(state_->insertion_order, key);
  state_->elements.erase(key);
}

void FakeAccessibility::set_application(std::int32_t pid, const std::string& key) {
  const std::lock_guard lock(state_->mutex);
  state_->applications[pid] = key;
}

void FakeAccessibility::set_focused(std::optional<std::string> key) {
  const std::lock_guard lock(state_->mutex);
  state_->focused = std::move(key);
}

void FakeAccessibility::set_element_at_override(std::optional<std::string> key) {
  const std::lock_guard lock(state_->mutex);
  if (key) {
    state_->at_override = std::move(key);
  } else {
    state_->at_override.reset();
  }
}

AxElementRef FakeAccessibility::element(const std::string& key) const { return handle(key); }

// Example: prefix "n", length 3 adds n0, n1, n2, each a copy of model whose children are replaced
// by the next key, so n0 lists n1, n1 lists n2 and n2 has none. Length 0 adds nothing.
std::vector<std::string> FakeAccessibility::add_chain(const std::string& prefix, std::size_t length,
                                                      const FakeElement& model) {
  std::vector<std::string> keys;
  keys.reserve(length);
  for (std::size_t i = 0; i < length; ++i) keys.push_back(prefix + std::to_string(i));
  for (std::size_t i = 0; i < length; ++i) {
    FakeElement element = model;
    element.children.clear();
    if (i + 1 < length) element.children.push_back(keys[i + 1]);
    add_element(keys[i], std::move(element));
  }
  return keys;
}

// Example: prefix "c", count 2 adds c0 and c1 and appends them after any children the parent
// already lists. Each child is added under its own lock, so another thread may see them before the
// parent lists them.
std::vector<std::string> FakeAccessibility::add_children(const std::string& parent, const std::string& prefix,
                                                         std::size_t count, const FakeElement& model) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    keys.push_back(prefix + std::to_string(i));
    add_element(keys.back(), model);
  }
  const std::lock_guard lock(state_->mutex);
  // operator[] creates an empty parent for a new key; the check below then puts it in
  // insertion_order so both containers keep the same keys.
  auto& children = state_->elements[parent].children;
  children.insert(children.end(), keys.begin(), keys.end());
  if (std::find(state_->insertion_order.begin(), state_->insertion_order.end(), parent) ==
      state_->insertion_order.end()) {
    state_->insertion_order.push_back(parent);
  }
  return keys;
}

std::vector<AxCall> FakeAccessibility::ax_calls() const {
  const std::lock_guard lock(state_->mutex);
  return state_->ax_calls;
}

void FakeAccessibility::clear_ax_calls() {
  const std::lock_guard lock(state_->mutex);
  state_->ax_calls.clear();
}

AxElementRef FakeAccessibility::system_wide_element(Deadline deadline) {
  const std::lock_guard lock(state_->mutex);
  // Recorded with an empty element key, since the call names no element.
  state_->record({}, "system-wide", deadline);
  return handle(std::string(kSystemWideKey));
}

AxElementRef FakeAccessibility::application_element(std::int32_t pid, Deadline deadline) {
  const std::lock_guard lock(state_->mutex);
  state_->record({}, "application", deadline);
  const auto found = state_->applications.find(pid);
  // Null when the pid was never mapped or its key names no element, so removing the element also
  // hides the application.
  if (found == state_->applications.end() || !state_->elements.contains(found->second)) {
    return nullptr;
  }
  return handle(found->second);
}

AxElementRef FakeAccessibility::element_at_position(const AxElementRef& system_wide, float x, float y,
                                                    Deadline deadline) {
  const std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  s.record(key_of(system_wide), "position", deadline);
  // An override key that names no element answers null without looking at frames.
  if (s.at_override) {
    const auto& key = *s.at_override;
    return key && s.elements.contains(*key) ? handle(*key) : nullptr;
  }
  // Newest first, so an element added later on top of an older one, such as a button inside a
  // window, wins.
  for (auto it = s.insertion_order.rbegin(); it != s.insertion_order.rend(); ++it) {
    const auto& element = s.elements.at(*it);
    if (element.frame && frame_holds(*element.frame, x, y)) return handle(*it);
  }
  return nullptr;
}

AxValue FakeAccessibility::attribute(const AxElementRef& element, std::string_view name, Deadline deadline) {
  const std::string key = key_of(element);
  std::optional<milliseconds> delay;
  {
    const std::lock_guard lock(state_->mutex);
    // Recorded before any check, so calls on unknown keys and calls that time out still appear in
    // ax_calls.
    state_->record(key, std::string(name), deadline);
    // The system-wide handle has no delay and answers only the focused-element attribute, and only
    // while the focused key names an existing element.
    if (key == kSystemWideKey) {
      if (name == ax::kFocusedUIElement && state_->focused && state_->elements.contains(*state_->focused)) {
        return handle(*state_->focused);
      }
      return {};
    }
    delay = state_->element_delay(key);
  }
  // An unknown key has no delay and so answers empty at once; a delay the deadline cannot cover
  // also answers empty. The mutex is free during the wait.
  if (!delay || !detail::wait_within(*delay, deadline)) return {};

  const std::lock_guard lock(state_->mutex);
  // Looked up again because the element may have been removed or replaced while the lock was free.
  const auto found = state_->elements.find(key);
  if (found == state_->elements.end()) return {};
  const FakeElement& e = found->second;
  // A scripted override for this attribute name wins over the built-in fields below.
  if (const auto o = e.overrides.find(name); o != e.overrides.end()) return o->second;
  const auto text = [](const std::optional<std::string>& value) -> AxValue {
    if (value) return *value;
    return {};
  };
  if (name == ax::kRole) return text(e.role);
  if (name == ax::kSubrole) return text(e.subrole);
  if (name == ax::kTitle) return text(e.title);
  if (name == ax::kDescription) return text(e.description);
  // Position and size come from the frame's origin and extent, and are empty when the element has
  // no frame.
  if (name == ax::kPosition && e.frame) return AxPoint{e.frame->x, e.frame->y};
  if (name == ax::kSize && e.frame) return AxSize{e.frame->width, e.frame->height};
  // Keys that name no element become null entries, so the list keeps its scripted length.
  if (name == ax::kWindows) return state_->list_of(e.windows);
  if (name == ax::kChildren) return state_->list_of(e.children);
  return {};
}

std::optional<std::int32_t> FakeAccessibility::element_pid(const AxElementRef& element, Deadline deadline) {
  const std::string key = key_of(element);
  std::optional<milliseconds> delay;
  {
    const std::lock_guard lock(state_->mutex);
    state_->record(key, "pid", deadline);
    delay = state_->element_delay(key);
  }
  // Same rule as attribute: an unknown key or a deadline the delay exceeds answers no pid.
  if (!delay || !detail::wait_within(*delay, deadline)) return std::nullopt;
  const std::lock_guard lock(state_->mutex);
  const auto found = state_->elements.find(key);
  return found == state_->elements.end() ? std::nullopt : found->second.pid;
}

}  // namespace capture_macos::fake
