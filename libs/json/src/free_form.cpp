#include "json/free_form.hpp"

#include <vector>

namespace json {
namespace {

void write_scalar(Writer& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean: out.boolean(v.get<bool>()); break;
    case nlohmann::json::value_t::number_integer: out.i64(v.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out.u64(v.get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: out.f64(v.get<double>()); break;
    case nlohmann::json::value_t::string: out.string(v.get_ref<const std::string&>()); break;
    default: out.null(); break;  // null, and the binary and discarded kinds JSON text never has
  }
}

struct Frame {
  const nlohmann::json* container;
  nlohmann::json::const_iterator next;
};

}  // namespace

void write_json(Writer& out, const nlohmann::json& value) {
  std::vector<Frame> stack;
  const nlohmann::json* current = &value;
  for (;;) {
    if (current != nullptr) {
      if (current->is_object()) {
        out.begin_object();
        stack.push_back(Frame{current, current->cbegin()});
      } else if (current->is_array()) {
        out.begin_array();
        stack.push_back(Frame{current, current->cbegin()});
      } else {
        write_scalar(out, *current);
      }
      current = nullptr;
    }
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        out.end_object();
      } else {
        out.end_array();
      }
      stack.pop_back();
      continue;
    }
    if (top.container->is_object()) out.key(top.next.key());
    current = &*top.next;
    ++top.next;
  }
}

}  // namespace json
