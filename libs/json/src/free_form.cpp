/*
 * Writes a parsed Value back through a Writer, using an explicit stack of frames instead of
 * recursion. open_value writes a scalar at once, or opens a container and gathers its children
 * (with their keys, for an object) into a ValueFrame. write_value then takes one child per turn
 * from the top frame and pushes a new frame for each child that is a container. It closes the
 * bracket once a frame is used up, so only heap memory grows with depth.
 */
#include "json/free_form.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace json {
namespace {

// One open container: all its children in output order, and next, the index of the child to write
// on the next turn.
struct ValueFrame {
  bool object = false;
  std::vector<std::pair<std::string_view, Value>> items;
  std::size_t next = 0;
};

// Writes a scalar, or opens a container and answers its frame.
std::optional<ValueFrame> open_value(Writer& out, const Value& v, MemberOrder order) {
  switch (v.kind()) {
    case Kind::Null: out.null(); return std::nullopt;
    case Kind::Boolean: out.boolean(v.boolean()); return std::nullopt;
    case Kind::Unsigned: out.u64(v.unsigned_value()); return std::nullopt;
    case Kind::Negative: out.i64(v.negative_value()); return std::nullopt;
    case Kind::Float: out.f64(v.float_value()); return std::nullopt;
    case Kind::String: out.string(v.string()); return std::nullopt;
    case Kind::Array: {
      out.begin_array();
      ValueFrame frame;
      for (const Value element : v.elements()) frame.items.emplace_back(std::string_view(), element);
      return frame;
    }
    case Kind::Object: {
      out.begin_object();
      ValueFrame frame{true, {}, 0};
      for (const Member member : v.members()) frame.items.emplace_back(member.key, member.value);
      if (order == MemberOrder::Sorted) {
        auto& items = frame.items;
        // The sort is stable, so equal keys keep their text order and the last one read ends each
        // run. The loop below keeps only that last one. For {"y":2,"x":1,"y":3} the sort gives
        // x:1, y:2, y:3, and y:2 is then dropped.
        std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<std::string_view, Value>> kept;
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (i + 1 < items.size() && items[i + 1].first == items[i].first) continue;
          kept.push_back(items[i]);
        }
        items = std::move(kept);
      }
      return frame;
    }
  }
  out.null();
  return std::nullopt;
}

}  // namespace

void write_value(Writer& out, const Value& value, MemberOrder order) {
  std::vector<ValueFrame> stack;
  if (auto frame = open_value(out, value, order)) stack.push_back(std::move(*frame));
  while (!stack.empty()) {
    ValueFrame& top = stack.back();
    if (top.next == top.items.size()) {
      if (top.object) {
        out.end_object();
      } else {
        out.end_array();
      }
      stack.pop_back();
      continue;
    }
    // The key and value are copied out rather than referred to, because push_back below may
    // reallocate the stack and leave `top` dangling.
    const auto [key, element] = top.items[top.next++];
    if (top.object) out.key(key);
    if (auto frame = open_value(out, element, order)) stack.push_back(std::move(*frame));
  }
}

}  // namespace json
