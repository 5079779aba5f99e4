#pragma once

// The pieces of the GTK backend that have a job of their own: tasks posted to the main thread,
// the page's assets, the page's messages and the menu's accelerators. Main thread only,
// except PostedTasks::post.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace shell::gtk {

template <typename F>
GCallback callback(F* f) {
  return reinterpret_cast<GCallback>(f);
}

// Whether `uri` is a page of the app's own origin.
bool on_app_origin(const char* uri);

// Tasks posted to the main thread, run in order by one idle source at a time. The source
// holds the queue, not the backend: a source left in the default context by an ended loop
// may run when a later loop iterates it.
class PostedTasks : public std::enable_shared_from_this<PostedTasks> {
 public:
  void post(std::function<void()> task);  // any thread
  // On the main thread, after its loop: runs what is queued; `final` keeps later tasks.
  void drain(bool final);

 private:
  void run();
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

// Answers one request of the app's scheme from the embedded table, under `csp`.
void serve_asset(WebKitURISchemeRequest* request, const std::vector<EmbeddedAsset>& assets, const std::string& csp);

// The page's command messages: refused at once, or handed to the host with a responder that
// answers on the main thread.
class PageMessages {
 public:
  void receive(Backend& main_thread, Host& host, bool from_app_page, JSCValue* message,
               WebKitScriptMessageReply* reply);

 private:
  static JSCContext* reply_context();
};

// What the accelerators of a menu do: an item's id, or the stock Quit.
struct MenuActions {
  std::function<void(const std::string& id)> item;
  std::function<void()> quit;
};

// "CmdOrCtrl+Q" -> "<Primary>q".
std::string gtk_accelerator(const std::string& accel);

// One closure per accelerator of `menu` on `accels`; what it does is what choosing the entry
// does.
void add_menu_accelerators(const Menu& menu, GtkAccelGroup* accels, const std::shared_ptr<MenuActions>& actions);

}  // namespace shell::gtk
