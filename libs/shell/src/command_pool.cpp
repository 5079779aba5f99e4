/*
 * A fixed set of worker threads takes tasks from one deque guarded by a mutex and condition
 * variable. shutdown sets stopping_, wakes every worker and joins them, and queued tasks still run
 * first. parse_command_message checks and re-serialises the page's command text.
 */
#include "command_pool.hpp"

#include "base/thread.hpp"
#include "json/free_form.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace shell {

// ---- Command pool ------------------------------------------------------------------------

CommandPool::CommandPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) {
    auto t = base::spawn_named("velotra-command", [this] { work(); });
    // A thread that fails to spawn is skipped, so the pool may run with fewer threads than asked.
    if (t) threads_.push_back(std::move(*t));
  }
}

// Threads already joined are no longer joinable, so a second shutdown after an explicit one only
// sets the flag again.
CommandPool::~CommandPool() { shutdown(); }

bool CommandPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
  return true;
}

void CommandPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void CommandPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The queue is empty only when stopping_ is set, so workers drain every queued task before
      // returning.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs outside the lock, so submit and other workers are not held up.
    task();
  }
}

std::optional<CommandMessage> parse_command_message(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  std::optional<json::Value> name;
  std::optional<json::Value> args;
  for (const json::Member member : doc->root().members()) {
    // A repeated key keeps its last value.
    if (member.key == "name") name = member.value;
    if (member.key == "args") args = member.value;
  }
  if (!name || name->kind() != json::Kind::String || (args && !args->is_object())) return std::nullopt;
  // Without args, the arguments default to {}.
  CommandMessage command{std::string(name->string()), "{}"};
  if (args) {
    command.args.clear();
    json::Writer out(command.args);
    // As read, so that the command's own reader judges what the page sent.
    json::write_value(out, *args, json::MemberOrder::AsRead);
  }
  return command;
}

}  // namespace shell
