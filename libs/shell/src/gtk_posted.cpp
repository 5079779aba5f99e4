#include "gtk_parts.hpp"

namespace shell::gtk {

void PostedTasks::post(std::function<void()> task) {
  std::function<void()> dropped;
  post_entry(Entry{std::move(task), {}}, dropped);
}

void PostedTasks::post_latest(const std::string& key, std::function<void()> task) {
  std::function<void()> dropped;
  post_entry(Entry{std::move(task), key}, dropped);
}

void PostedTasks::post_entry(Entry entry, std::function<void()>& dropped) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      // No main loop will run again; releasing what the task holds here, off the main
      // thread, is what must never happen. It stays until the process ends.
      static auto* kept = new std::vector<std::function<void()>>();
      kept->push_back(std::move(entry.task));
      return;
    }
    if (!entry.key.empty()) {
      if (auto it = waiting_.find(entry.key); it != waiting_.end()) {
        dropped = std::move(it->second->task);
        queue_.erase(it->second);
        waiting_.erase(it);
      }
      std::string key = entry.key;
      queue_.push_back(std::move(entry));
      waiting_.emplace(std::move(key), std::prev(queue_.end()));
    } else {
      queue_.push_back(std::move(entry));
    }
    if (scheduled_) return;
    scheduled_ = true;
  }
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<PostedTasks>*>(data))->run();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<PostedTasks>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<PostedTasks>*>(data); });
}

void PostedTasks::drain(bool final) {
  run();
  if (final) {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
}

void PostedTasks::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        scheduled_ = false;
        return;
      }
      Entry& front = queue_.front();
      if (!front.key.empty()) waiting_.erase(front.key);
      task = std::move(front.task);
      queue_.pop_front();
    }
    // Released before the next one runs: its captures may be the answer it delivered.
    task();
  }
}

}  // namespace shell::gtk
