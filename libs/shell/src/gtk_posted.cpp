#include "gtk_parts.hpp"

namespace shell::gtk {

void PostedTasks::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      // No main loop will run again; releasing what the task holds here, off the main
      // thread, is what must never happen. It stays until the process ends.
      static auto* kept = new std::vector<std::function<void()>>();
      kept->push_back(std::move(task));
      return;
    }
    queue_.push_back(std::move(task));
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
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Released before the next one runs: its captures may be the answer it delivered.
    task();
  }
}

}  // namespace shell::gtk
