#pragma once

// The pieces of the GTK backend that have a job of their own: tasks posted to the main thread,
// the page's assets, the page's channel and the menu's accelerators. Main thread only,
// except PostedTasks::post.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
  // As post, but a task of the same key still waiting is dropped (released on this thread) and
  // this one takes its turn at the end: however long the loop is held, one waits per key.
  void post_latest(const std::string& key, std::function<void()> task);
  // On the main thread, after its loop: runs what is queued; `final` keeps later tasks.
  void drain(bool final);

 private:
  struct Entry {
    std::function<void()> task;
    std::string key;  // empty: not replaced
  };
  void post_entry(Entry entry, std::function<void()>& dropped);
  void run();
  std::mutex mutex_;
  std::list<Entry> queue_;
  std::map<std::string, std::list<Entry>::iterator, std::less<>> waiting_;
  bool scheduled_ = false;
  bool closed_ = false;
};

// The page's documents, scripts and style sheets decoded on a thread of their own while the
// web process starts (a 450 KB script took the main thread 2-3 ms as it was asked for), each
// handed over once: a later request of the same file (a reload) decodes it again, and a file
// asked for before its turn came is decoded by the asker and skipped here.
class EarlyAssets {
 public:
  EarlyAssets() = default;
  EarlyAssets(const EarlyAssets&) = delete;
  EarlyAssets& operator=(const EarlyAssets&) = delete;
  ~EarlyAssets();

  // Once; `assets` outlives this.
  void start(const std::vector<EmbeddedAsset>& assets);
  // The decoded body of `asset` if it is ready, else null; never the same body twice.
  GBytes* take(const EmbeddedAsset& asset);
  // Waits for the thread to end.
  void join();

 private:
  void decode_all(std::vector<const EmbeddedAsset*> todo);
  std::mutex mutex_;
  std::map<const EmbeddedAsset*, GBytes*> ready_;
  std::set<const EmbeddedAsset*> asked_;
  std::thread thread_;
};

// The body of `asset`, decoded; null when a compressed one does not decode to its size.
GBytes* asset_body(const EmbeddedAsset& asset);

// Answers one request of the app's scheme from the embedded table, under `csp`, with the body
// `early` has ready if it has one.
void serve_asset(WebKitURISchemeRequest* request, const std::vector<EmbeddedAsset>& assets, const std::string& csp,
                 EarlyAssets* early = nullptr);

// The page's channel. Commands arrive as script messages whose text is read in the signal;
// answers and events go back, in the order they were made, through calls of one fixed
// function of the page that ask for no result: this process never holds a JavaScript value
// of its own. Several queued answers and events are handed over in one call. Main thread
// only, except where noted.
class PageChannel {
 public:
  explicit PageChannel(Backend& main_thread) : main_thread_(main_thread) {}
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;
  ~PageChannel();

  void add_view(WebKitWebView* view);
  void remove_view(WebKitWebView* view);
  // A new page has replaced the old one in `view`: the old page's calls are answered no more,
  // as the new page's ids may repeat them.
  void page_changed(WebKitWebView* view);
  // Ends every hand-over still to come: the loop is over.
  void close();

  // One script message of `view`: refused at once, or handed to the host with a responder
  // that answers that view only.
  void receive(Host& host, WebKitWebView* view, bool from_app_page, WebKitJavascriptResult* message);
  // An event for every view.
  void event(const std::string& name, const std::string& payload_json);

 private:
  struct Item {
    double id;  // 0: an event
    std::string name;
    std::string payload;
  };
  struct Outbox {
    WebKitWebView* view = nullptr;
    std::uint64_t page = 0;  // counts the pages the view has shown
    std::list<Item> items;
    // The waiting event of each name whose newer event replaces it.
    std::map<std::string, std::list<Item>::iterator, std::less<>> latest;
    // When each of those names was last handed over.
    std::map<std::string, std::int64_t, std::less<>> latest_sent_us;
  };
  // The answer to call `id` of page `page` of view `serial`; dropped when that page is gone.
  void answer(std::uint64_t serial, std::uint64_t page, double id, bool ok, std::string_view json);
  Responder responder(std::uint64_t serial, std::uint64_t page, double id);
  void push(Outbox& outbox, Item item, bool latest = false);
  void schedule();
  static gboolean on_flush(gpointer self);
  void flush();

  Backend& main_thread_;
  std::map<std::uint64_t, Outbox> outboxes_;
  std::map<WebKitWebView*, std::uint64_t> serials_;
  std::uint64_t next_serial_ = 1;
  guint flush_source_ = 0;
  std::int64_t last_flush_us_ = 0;
  // The first item of an outbox is an event handed over less than a frame ago: nothing goes
  // before this time (0: nothing held).
  std::int64_t held_until_us_ = 0;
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
