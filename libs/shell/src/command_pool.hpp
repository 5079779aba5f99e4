#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace shell {

// Runs page commands off the main thread, so that a command that blocks (or waits for the
// main thread) never stalls the loop. Its threads are joined by `shutdown`, which the thread
// that ran the loop calls: a task may hold the last reference to the application that owns the
// pool, so the pool's own destructor must never be where its threads are joined.
class CommandPool {
 public:
  explicit CommandPool(std::size_t threads);
  ~CommandPool();
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;
  // False once the pool has shut down; the task is then dropped on the caller's thread.
  bool submit(std::function<void()> task);
  // Lets the queued and running tasks finish, then joins every thread. Never call it from a
  // task of this pool.
  void shutdown();

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// The page's message: {"name": <string>, "args": <object>}, "args" absent meaning {}.
struct CommandMessage {
  std::string name;
  std::string args;  // JSON text of an object, as the page wrote it
};
std::optional<CommandMessage> parse_command_message(std::string_view text);

}  // namespace shell
