// The opener and the process runner on a private session bus (run under with-display): a
// file manager of this test owns org.freedesktop.FileManager1, and the fallback program is a
// script that records its arguments.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/opener.hpp"
#include "platform/process.hpp"
#include "test_tools/eventually.hpp"
#include "test_tools/temp_dir.hpp"

// Handed to posix_spawnp below, so dbus-daemon starts with the test's own environment.
extern char** environ;

namespace platform {
namespace {

namespace fs = std::filesystem;

// Children of this process that have exited and not been reaped.
int zombie_children() {
  // Counts by scanning /proc: entries without a readable stat line are skipped, and -1 when /proc
  // cannot be opened makes each `== 0` check fail rather than pass.
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' ends
    // it; the state letter starts two bytes later, after ") ", and the parent pid follows.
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

// Empty when the file is missing or unreadable, which the polling checks below treat as not
// written yet.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using test_tools::eventually;

struct Sandbox {
  Sandbox() {
    program = dir / "open-program";
    record = dir / "args";
    std::ofstream script(program);
    // The redirection is on the whole loop and truncates, so each run replaces the previous run's
    // arguments rather than adding to them.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record.string() << "'\n";
    script.close();
    // Without the execute bit the opener could not start the script.
    fs::permissions(program, fs::perms::owner_all);
  }
  // Declared before `dir`, whose initializer reads `temp.path()`: members are built in this order.
  test_tools::TempDir temp{"velotra-opener"};
  fs::path dir = temp.path(), program, record;
};

// Owns the file manager's name on the session bus and records ShowItems calls; one that
// hangs takes them and never answers.
class FileManager {
 public:
  enum class Answers { Always, Never };
  // The constructor waits until the serving thread has either taken the name or lost it, so
  // `owned()` has its answer as soon as the constructor returns.
  explicit FileManager(Answers answers = Answers::Always) : answers_(answers) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::Starting; });
  }
  ~FileManager() {
    // Quitting the loop lets `serve()` run its teardown; the join waits for the name and object to
    // be released before the next test's file manager registers its own.
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return state_ == State::Owned;
  }
  std::vector<std::string> uris() {
    // A copy under the lock: the method handler appends on the serving thread.
    std::lock_guard lock(mutex_);
    return uris_;
  }

 private:
  enum class State { Starting, Owned, Lost };
  void serve() {
    // A context of its own, pushed as thread default, so name callbacks and incoming ShowItems
    // calls are dispatched on this thread's loop.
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
          // With Answers::Never the invocation is kept and not answered, so the caller's call
          // stays pending.
          if (me->answers_ == Answers::Always) {
            g_dbus_method_invocation_return_value(invocation, nullptr);
          } else {
            me->unanswered_.push_back(invocation);
          }
        },
        nullptr,
        nullptr,
        {}};
    // The process shares this connection: the object goes with this file manager, or the
    // next one could not register its own.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Zero stands for "nothing registered", which the teardown checks before unregistering.
    const guint object = bus != nullptr
                             ? g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                                 info->interfaces[0], &vtable, this, nullptr, nullptr)
                             : 0;
    auto on = [](GDBusConnection*, const gchar*, gpointer self) {
      auto* me = static_cast<FileManager*>(self);
      {
        std::lock_guard lock(me->mutex_);
        me->state_ = State::Owned;
      }
      // Notified after the lock is released; the constructor's predicate sees either Owned or
      // Lost.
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
    const guint owner = bus != nullptr
                            ? g_bus_own_name_on_connection(bus, "org.freedesktop.FileManager1",
                                                           G_BUS_NAME_OWNER_FLAGS_NONE, on, off, this, nullptr)
                            : 0;
    // Without a bus no ownership callback would ever fire, so the state is set to Lost here to
    // release the waiting constructor.
    if (bus == nullptr) off(nullptr, nullptr, this);
    g_main_loop_run(loop_);
    // Dropping the references without answering leaves those calls unanswered for good.
    for (GDBusMethodInvocation* invocation : unanswered_) g_object_unref(invocation);
    if (owner != 0) g_bus_unown_name(owner);
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (bus != nullptr) g_object_unref(bus);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  const Answers answers_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by `mutex_` along with `uris_`; Starting only until the first callback.
  State state_ = State::Starting;
  std::vector<std::string> uris_;
  std::vector<GDBusMethodInvocation*> unanswered_;  // the serving thread's only
};

// A bus of its own whose only file manager is one the bus starts on the first call to its
// name: a script that records that it was started.
class ActivatingBus {
 public:
  // Writes a service file for the file manager's name and a config whose servicedir points at it,
  // so the daemon starts the script on the first call sent to the name; the script only records
  // that it ran and never takes the name.
  explicit ActivatingBus(const fs::path& dir) : started_(dir / "file-manager-started") {
    const fs::path services = dir / "services";
    fs::create_directory(services);
    const fs::path program = dir / "file-manager";
    std::ofstream(program) << "#!/bin/sh\necho started > '" << started_.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    std::ofstream(services / "org.freedesktop.FileManager1.service")
        << "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=" << program.string() << "\n";
    const fs::path config = dir / "bus.conf";
    std::ofstream(config) << "<busconfig><listen>unix:path=" << (dir / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><servicedir>" << services.string() << "</servicedir>"
                          << "<policy context='default'><allow send_destination='*' eavesdrop='true'/>"
                          << "<allow eavesdrop='true'/><allow own='*'/></policy></busconfig>\n";
    // The daemon prints its address once it accepts connections; the socket file appears
    // before that.
    int out[2];
    // On failure `address_` stays empty and `up()` reports false.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const std::string config_arg = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", "--nofork", "--nopidfile", "--print-address=1", config_arg.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The daemon's diagnostics go to bus.log in the sandbox.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "bus.log").c_str(), O_WRONLY | O_CREAT, 0600);
    // pid -1 marks a failed start, which skips the address read and the destructor's kill.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy of the write end, so the read below sees end of file if the
    // daemon exits before printing its address.
    close(out[1]);
    char c = 0;
    while (pid_ > 0 && read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(out[0]);
  }
  ~ActivatingBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the daemon, retrying when a signal interrupts the wait.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  bool up() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  // The file exists only once the bus has run the activation script.
  bool file_manager_started() const { return fs::exists(started_); }

 private:
  fs::path started_;
  pid_t pid_ = -1;
  std::string address_;
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps the pointer, not a copy of the name: the name must outlive the scope, as a string
  // literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Opener, RevealsThroughTheFileManagerWithAnEncodedUri) {
  Sandbox box;
  FileManager manager;
  ASSERT_TRUE(manager.owned());
  // A name with non-ASCII bytes, a space and '#', each of which `file_uri` percent-encodes.
  const fs::path file = box.dir / "캡처 1#.png";
  std::ofstream(file) << "x";
  auto opener = make_desktop_opener(box.program.string());
  // Succeeds once the message is sent; the handler may record it later.
  ASSERT_TRUE(opener->reveal(file));
  // Reveal does not wait for the file manager to take the call.
  ASSERT_TRUE(eventually([&] { return manager.uris().size() == 1; }));
  EXPECT_EQ(manager.uris()[0], file_uri(file));
  // Worked example: space becomes %20, '%' becomes %25, and the three UTF-8 bytes of the Hangul
  // syllable become %EC%BA%A1; '/' and '.' pass through.
  EXPECT_EQ(file_uri("/a b/%캡.png"), "file:///a%20b/%25%EC%BA%A1.png");
  // The fallback program is not started when a file manager is there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(box.record));
}

TEST(Opener, AFileManagerThatNeverAnswersDoesNotHoldTheReveal) {
  Sandbox box;
  FileManager manager(FileManager::Answers::Never);
  ASSERT_TRUE(manager.owned());
  const fs::path file = box.dir / "a.png";
  auto opener = make_desktop_opener(box.program.string());
  // Run on another thread so a hanging reveal fails the wait below instead of blocking the test.
  auto reveal = std::async(std::launch::async, [&] { return opener->reveal(file); });
  // A bound on a hang, far below the call timeout a waiting reveal would sit out.
  ASSERT_EQ(reveal.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  // Sending counts as success even though the file manager never replies.
  EXPECT_TRUE(reveal.get());
  ASSERT_TRUE(eventually([&] { return manager.uris().size() == 1; }));
  EXPECT_EQ(manager.uris()[0], file_uri(file));
  // Handed over: the fallback program is not started as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(box.record));
}

TEST(Opener, AFileManagerTheBusStartsOnDemandIsStartedForTheReveal) {
  Sandbox box;
  ActivatingBus bus(box.dir);
  ASSERT_TRUE(bus.up());
  // Points `show_items` at the private bus: there the name has no owner but is activatable, so
  // ShowItems is sent and the bus starts the script.
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // True because the message went out, though the started script never takes the name or answers.
  ASSERT_TRUE(make_desktop_opener(box.program.string())->reveal(box.dir / "a.png"));
  EXPECT_TRUE(eventually([&] { return bus.file_manager_started(); }));
}

TEST(Opener, WithoutAFileManagerOpensTheParentFolderAndUrlsGoToTheProgramAsOneArgument) {
  Sandbox box;
  const fs::path file = box.dir / "a.png";
  // No FileManager of the test owns the name here, so reveal falls back to the program with the
  // file's parent directory.
  auto opener = make_desktop_opener(box.program.string());
  ASSERT_TRUE(opener->reveal(file));
  ASSERT_TRUE(eventually([&] { return fs::exists(box.record) && !read_text(box.record).empty(); }));
  EXPECT_EQ(read_text(box.record), box.dir.string() + "\n");

  fs::remove(box.record);
  // The ';', spaces and '~' arriving unchanged as one line show that the URL reaches the program
  // as a single argument, with no shell splitting or expanding it.
  const std::string url = "https://editor.example/projects/p; rm -rf ~/edit";
  ASSERT_TRUE(opener->open_url(url));
  ASSERT_TRUE(eventually([&] { return fs::exists(box.record) && !read_text(box.record).empty(); }));
  EXPECT_EQ(read_text(box.record), url + "\n");
  // The fallback runs leave no unreaped children behind.
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
}

TEST(Process, AProgramThatCannotBeStartedAnswersTheSystemText) {
  // The system's error text with its errno appended; an empty argument list gives the same text.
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
