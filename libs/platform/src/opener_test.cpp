// The opener and the process runner on a private session bus (run under with-display): a
// file manager of this test owns org.freedesktop.FileManager1, and the fallback program is a
// script that records its arguments.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/opener.hpp"
#include "platform/process.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Children of this process that have exited and not been reaped.
int zombie_children() {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state == 'Z') ++count;
  }
  closedir(proc);
  return count;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename P>
bool eventually(P pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Sandbox {
  Sandbox() {
    char tmpl[] = "/tmp/velotra-opener-XXXXXX";
    dir = mkdtemp(tmpl);
    program = dir / "open-program";
    record = dir / "args";
    std::ofstream script(program);
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << "'\n";
    script.close();
    fs::permissions(program, fs::perms::owner_all);
  }
  ~Sandbox() { fs::remove_all(dir); }
  fs::path dir, program, record;
};

// Owns the file manager's name on the session bus and records ShowItems calls.
class FileManager {
 public:
  FileManager() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::Starting; });
  }
  ~FileManager() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return state_ == State::Owned;
  }
  std::vector<std::string> uris() {
    std::lock_guard lock(mutex_);
    return uris_;
  }

 private:
  enum class State { Starting, Owned, Lost };
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    static const char* kXml =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          auto* me = static_cast<FileManager*>(self);
          GVariant* list = g_variant_get_child_value(params, 0);
          std::lock_guard lock(me->mutex_);
          for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            const gchar* uri = nullptr;
            g_variant_get_child(list, i, "&s", &uri);
            me->uris_.emplace_back(uri);
          }
          g_variant_unref(list);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr) {
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
    }
    auto on = [](GDBusConnection*, const gchar*, gpointer self) {
      auto* me = static_cast<FileManager*>(self);
      {
        std::lock_guard lock(me->mutex_);
        me->state_ = State::Owned;
      }
      me->changed_.notify_all();
    };
    auto off = [](GDBusConnection*, const gchar*, gpointer self) {
      auto* me = static_cast<FileManager*>(self);
      {
        std::lock_guard lock(me->mutex_);
        me->state_ = State::Lost;
      }
      me->changed_.notify_all();
    };
    const guint owner = bus != nullptr ? g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1",
                                                                      G_BUS_NAME_OWNER_FLAGS_NONE, on, off, this,
                                                                      nullptr)
                                       : 0;
    if (bus == nullptr) off(nullptr, nullptr, this);
    g_main_loop_run(loop_);
    if (owner != 0) g_bus_unown_name(owner);
    if (bus != nullptr) g_object_unref(bus);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Starting;
  std::vector<std::string> uris_;
};

TEST(Opener, RevealsThroughTheFileManagerWithAnEncodedUri) {
  Sandbox box;
  FileManager manager;
  ASSERT_TRUE(manager.owned());
  const fs::path file = box.dir / "캡처 1#.png";
  std::ofstream(file) << "x";
  auto opener = make_desktop_opener(box.program.string());
  ASSERT_TRUE(opener->reveal(file));
  ASSERT_EQ(manager.uris().size(), 1U);
  EXPECT_EQ(manager.uris()[0], file_uri(file));
  EXPECT_EQ(file_uri("/a b/%캡.png"), "file:///a%20b/%25%EC%BA%A1.png");
  // The fallback program is not started when the file manager answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(box.record));
}

TEST(Opener, WithoutAFileManagerOpensTheParentFolderAndUrlsGoToTheProgramAsOneArgument) {
  Sandbox box;
  const fs::path file = box.dir / "a.png";
  auto opener = make_desktop_opener(box.program.string());
  ASSERT_TRUE(opener->reveal(file));
  ASSERT_TRUE(eventually([&] { return fs::exists(box.record) && !read_text(box.record).empty(); }));
  EXPECT_EQ(read_text(box.record), box.dir.string() + "\n");

  fs::remove(box.record);
  const std::string url = "https://editor.example/projects/p; rm -rf ~/edit";
  ASSERT_TRUE(opener->open_url(url));
  ASSERT_TRUE(eventually([&] { return fs::exists(box.record) && !read_text(box.record).empty(); }));
  EXPECT_EQ(read_text(box.record), url + "\n");
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
}

TEST(Process, AProgramThatCannotBeStartedAnswersTheSystemText) {
  EXPECT_EQ(spawn_detached({"/nonexistent/velotra-program"}).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(spawn_detached({}).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(make_desktop_opener("/nonexistent/xdg-open")->open_url("https://x").error(),
            "No such file or directory (os error 2)");
  // Started children are reaped without anyone waiting for them.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(spawn_detached({"true"}));
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
}

}  // namespace
}  // namespace platform
