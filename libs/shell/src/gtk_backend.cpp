#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "gtk_parts.hpp"
#include "shell/gtk.hpp"
#include "status_notifier.hpp"

// The GTK backend: the application and its loop, the window with its page, status items and
// the signals that reach the host. The pieces with a job of their own are in gtk_parts.hpp.
namespace shell {

namespace {

using gtk::callback;
using gtk::on_app_origin;

// Where a centred window goes (GTK centres on the primary monitor, else the first): its work
// area, which GDK reads from _NET_WORKAREA when the window manager keeps one, else the
// monitor itself, in GTK's units.
GdkRectangle work_area(GdkDisplay* display) {
  GdkRectangle area{0, 0, 0, 0};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) area = GdkRectangle{0, 0, G_MAXINT / 2, G_MAXINT / 2};
  return area;
}

// The least size the window was given, for fit_frame below.
struct LeastSize {
  int width = 0;
  int height = 0;
};

// Once the manager has framed the window, the frame (its title bar and borders included) is
// what must fit the work area: the window shrinks by their size, its least size too, and the
// frame moves inside the area where it reaches beyond it. Without a manager nothing changes.
gboolean fit_frame(GtkWidget* window, GdkEvent*, gpointer) {
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&fit_frame), nullptr);
  GdkWindow* own = gtk_widget_get_window(window);
  if (own == nullptr) return FALSE;
  GdkRectangle frame{0, 0, 0, 0};
  gdk_window_get_frame_extents(own, &frame);
  const int width = gdk_window_get_width(own);
  const int height = gdk_window_get_height(own);
  const int decoration_w = frame.width - width;
  const int decoration_h = frame.height - height;
  if (decoration_w <= 0 && decoration_h <= 0) return FALSE;
  const GdkRectangle area = work_area(gtk_widget_get_display(window));
  const int room_w = std::max(area.width - std::max(decoration_w, 0), 1);
  const int room_h = std::max(area.height - std::max(decoration_h, 0), 1);
  if (auto* least = static_cast<LeastSize*>(g_object_get_data(G_OBJECT(window), "velotra-least-size"));
      least != nullptr && (least->width > room_w || least->height > room_h)) {
    GdkGeometry hints{};
    hints.min_width = std::min(least->width, room_w);
    hints.min_height = std::min(least->height, room_h);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  const int fitted_w = std::min(width, room_w);
  const int fitted_h = std::min(height, room_h);
  if (fitted_w != width || fitted_h != height) gtk_window_resize(GTK_WINDOW(window), fitted_w, fitted_h);
  const int x = std::clamp(frame.x, area.x, std::max(area.x, area.x + area.width - fitted_w - decoration_w));
  const int y = std::clamp(frame.y, area.y, std::max(area.y, area.y + area.height - fitted_h - decoration_h));
  if (x != frame.x || y != frame.y) gtk_window_move(GTK_WINDOW(window), x, y);
  return FALSE;
}

class GtkBackend final : public Backend {
 public:
  GtkBackend() : main_id_(std::this_thread::get_id()) {}
  ~GtkBackend() override {
    if (app_ != nullptr) g_object_unref(app_);
  }

  Result<void> configure(const Context& context, const Menu& application_menu) override {
    context_ = context;
    menu_ = application_menu;
    csp_ = compose_csp(context.config.csp, context.script_hashes);
    return {};
  }

  int run(Host& host, std::vector<std::string> args) override {
    host_ = &host;
    for (const auto& a : args) {
      if (a == "--automation") automation_ = true;
    }
    const std::string& id = context_.config.identifier;
    app_ =
        gtk_application_new(g_application_id_is_valid(id.c_str()) ? id.c_str() : nullptr, G_APPLICATION_HANDLES_OPEN);
    g_application_add_main_option(G_APPLICATION(app_), "automation", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                  "Let WebKit's automation drive the window", nullptr);
    g_signal_connect(app_, "startup", callback(&GtkBackend::on_startup), this);
    g_signal_connect(app_, "activate", callback(&GtkBackend::on_activate), this);
    g_signal_connect(app_, "open", callback(&GtkBackend::on_open), this);
    sigterm_source_ = g_unix_signal_add(SIGTERM, &GtkBackend::on_sigterm, this);

    std::vector<char*> argv;
    std::vector<std::string> storage = args;
    storage.insert(storage.begin(), g_get_prgname() != nullptr ? g_get_prgname() : "velotra-desktop");
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int status = g_application_run(G_APPLICATION(app_), static_cast<int>(storage.size()), argv.data());
    // Released here, on the main thread: the backend itself may be dropped on any thread.
    notifiers_.clear();
    early_assets_.join();
    // Hidden windows, the web context and the signal source outlive the loop, and their
    // handlers and accelerators point at this backend.
    destroy_windows();
    if (web_context_ != nullptr) g_signal_handlers_disconnect_by_data(web_context_, this);
    if (sigterm_source_ != 0) g_source_remove(std::exchange(sigterm_source_, 0));
    if (!started_primary_) return status;
    return exit_code_;
  }

  void quit(int code) override {
    exit_code_ = code;
    if (held_) {
      held_ = false;
      g_application_release(G_APPLICATION(app_));
    }
    g_application_quit(G_APPLICATION(app_));
  }

  void post(std::function<void()> task) override { posted_->post(std::move(task)); }

  void post_latest(const std::string& key, std::function<void()> task) override {
    posted_->post_latest(key, std::move(task));
  }

  void drain_posted(bool final) override { posted_->drain(final); }

  [[nodiscard]] bool on_main_thread() const override { return std::this_thread::get_id() == main_id_; }

  Result<void> create_window(const WindowConfig& config) override {
    if (windows_.count(config.label) != 0) return base::fail(Error{"window " + config.label + " exists"});
    GtkWidget* window = gtk_application_window_new(app_);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    // WebKit draws the page at the screen's font resolution over 96 dpi, in GTK's units (which
    // GDK's own scale already multiplies): the window's points follow the same factor, so the
    // page gets the room it was sized for.
    const double resolution = gdk_screen_get_resolution(gtk_widget_get_screen(window));
    const double scale = resolution > 0 ? resolution / 96.0 : 1.0;
    // Scaled sizes may outgrow a small screen: neither the size nor the minimum exceeds the
    // work area of the monitor the window is centred on, or the page's bottom could never show.
    const GdkRectangle area = work_area(gtk_widget_get_display(window));
    const auto points = [scale](int size, int limit) {
      return std::clamp(static_cast<int>(std::lround(size * scale)), 1, std::max(limit, 1));
    };
    gtk_window_set_default_size(GTK_WINDOW(window), points(config.width, area.width),
                                points(config.height, area.height));
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
    if (config.min_size) {
      GdkGeometry hints{};
      hints.min_width = points(config.min_size->first, area.width);
      hints.min_height = points(config.min_size->second, area.height);
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
      g_object_set_data_full(G_OBJECT(window), "velotra-least-size", new LeastSize{hints.min_width, hints.min_height},
                             [](gpointer p) { delete static_cast<LeastSize*>(p); });
    }
    g_signal_connect(window, "map-event", callback(&fit_frame), nullptr);
    if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    set_icon(window);

    // The application menu has no bar in the window (the page gets the whole window, as the
    // system menu bar leaves it elsewhere); its accelerators still act on the window.
    GtkAccelGroup* accels = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window), accels);
    auto actions = std::make_shared<gtk::MenuActions>();
    actions->item = [this](const std::string& id) {
      if (host_ != nullptr) host_->menu_activated(id);
    };
    actions->quit = [this] {
      if (host_ != nullptr) host_->exit_requested(0);
    };
    gtk::add_menu_accelerators(menu_, accels, actions);
    g_object_unref(accels);

    WebKitWebView* view = make_view();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto& slot = windows_[config.label];
    slot.window = window;
    slot.view = view;
    g_object_set_data_full(G_OBJECT(window), "velotra-label", g_strdup(config.label.c_str()), g_free);
    g_signal_connect(window, "delete-event", callback(&GtkBackend::on_delete), this);
    g_signal_connect(window, "destroy", callback(&GtkBackend::on_destroy), this);

    early_assets_.start(context_.assets);
    const std::string url = std::string(kAppOrigin) + "/" + config.url;
    webkit_web_view_load_uri(view, url.c_str());
    if (config.visible) {
      gtk_widget_show_all(window);
    } else {
      gtk_widget_show(GTK_WIDGET(view));
    }
    return {};
  }

  [[nodiscard]] bool has_window(const std::string& label) const override { return windows_.count(label) != 0; }

  Result<void> window_op(const std::string& label, WindowOp op) override {
    auto it = windows_.find(label);
    if (it == windows_.end()) return base::fail(Error{"no window " + label});
    GtkWindow* w = GTK_WINDOW(it->second.window);
    switch (op) {
      case WindowOp::Show: gtk_widget_show(GTK_WIDGET(w)); break;
      case WindowOp::Hide: gtk_widget_hide(GTK_WIDGET(w)); break;
      case WindowOp::Unminimize: gtk_window_deiconify(w); break;
      case WindowOp::Focus: gtk_window_present(w); break;
    }
    return {};
  }

  [[nodiscard]] bool window_visible(const std::string& label) const override {
    auto it = windows_.find(label);
    return it != windows_.end() && gtk_widget_get_visible(it->second.window) != FALSE;
  }

  void emit(const std::string& event, const std::string& payload_json) override { channel_.event(event, payload_json); }

  void menu_item_changed(const MenuItem& item) override {
    for (auto& n : notifiers_) n->menu_item_changed(item);
  }

  Result<std::shared_ptr<NativeStatusItem>> create_status_item(const TrayBuilder& builder) override {
    gtk::StatusItemCallbacks callbacks;
    std::string id = builder.id;
    callbacks.on_event = [this, id](const TrayEvent& e) {
      if (host_ != nullptr) host_->tray_event(id, e);
    };
    callbacks.on_menu = [this](const std::string& item) {
      if (host_ != nullptr) host_->menu_activated(item);
    };
    auto item = gtk::make_status_notifier(builder, context_.config.product_name, std::move(callbacks));
    if (!item) return base::fail(item.error());
    notifiers_.push_back(*item);
    return std::shared_ptr<NativeStatusItem>(*item);
  }

 private:
  struct Slot {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
  };

  // The icon goes to the window manager as _NET_WM_ICON alone, written once the window has its
  // X window. GTK's own path also renders it into the old ICCCM icon pixmap, which managers read
  // only when _NET_WM_ICON is missing; that upload made showing the window some 6 ms slower.
  void set_icon(GtkWidget* window) {
    const auto& icon = context_.config.window_icon;
    const std::size_t pixels = static_cast<std::size_t>(icon.width) * icon.height;
    if (pixels == 0 || icon.rgba.size() < pixels * 4) return;
    g_signal_connect_after(window, "realize", callback(&GtkBackend::on_realize_icon), this);
  }

  static void on_realize_icon(GtkWidget* window, gpointer self_ptr) {
    const auto& icon = static_cast<GtkBackend*>(self_ptr)->context_.config.window_icon;
    GdkWindow* own = gtk_widget_get_window(window);
    if (own == nullptr || !GDK_IS_X11_WINDOW(own)) return;
    // Width, height, then each pixel as ARGB; format 32 data is an array of C longs on the
    // client side, whatever their width.
    const std::size_t pixels = static_cast<std::size_t>(icon.width) * icon.height;
    std::vector<gulong> cardinals;
    cardinals.reserve(2 + pixels);
    cardinals.push_back(icon.width);
    cardinals.push_back(icon.height);
    for (std::size_t i = 0; i < pixels; ++i) {
      const std::uint8_t* p = icon.rgba.data() + i * 4;
      cardinals.push_back(gulong{p[3]} << 24 | gulong{p[0]} << 16 | gulong{p[1]} << 8 | gulong{p[2]});
    }
    GdkDisplay* display = gdk_window_get_display(own);
    // A server without BIG-REQUESTS refuses a property this large: the window just has no icon.
    gdk_x11_display_error_trap_push(display);
    gdk_property_change(own, gdk_atom_intern_static_string("_NET_WM_ICON"), gdk_atom_intern_static_string("CARDINAL"),
                        32, GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(cardinals.data()),
                        static_cast<gint>(cardinals.size()));
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  WebKitWebView* make_view() {
    if (web_context_ == nullptr) {
      web_context_ = webkit_web_context_new();
      webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), &GtkBackend::on_scheme,
                                             this, nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
      webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
      if (automation_) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", callback(&GtkBackend::on_automation_started), this);
      }
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "velotra");
    g_signal_connect(content, "script-message-received::velotra", callback(&GtkBackend::on_message), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, context_.config.devtools ? TRUE : FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                              content, "settings", settings, "is-controlled-by-automation",
                                              automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    content_views_[content] = view;
    channel_.add_view(view);
    g_signal_connect(view, "decide-policy", callback(&GtkBackend::on_decide_policy), this);
    g_signal_connect(view, "create", callback(&GtkBackend::on_create), this);
    g_signal_connect(view, "load-changed", callback(&GtkBackend::on_load_changed), this);
    return view;
  }

  // ---- signal handlers ----

  static void on_startup(GApplication* app, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    self->started_primary_ = true;
    g_application_hold(app);
    self->held_ = true;
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* backend = static_cast<GtkBackend*>(data);
          backend->ready_ = true;
          backend->host_->loop_ready();
          return G_SOURCE_REMOVE;
        },
        self);
  }

  static void on_activate(GApplication*, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    // The first activation is the launch itself; later ones are launches of a second
    // instance, which reopen the app.
    if (self->ready_) self->host_->reopen();
  }

  static void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    std::vector<std::string> urls;
    for (gint i = 0; i < count; ++i) {
      gchar* uri = g_file_get_uri(files[i]);
      if (uri != nullptr) urls.emplace_back(uri);
      g_free(uri);
    }
    self->host_->open_urls(std::move(urls));
  }

  static gboolean on_sigterm(gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    self->sigterm_source_ = 0;
    self->host_->terminated();
    return G_SOURCE_REMOVE;
  }

  static std::string label_of(GtkWidget* window) {
    const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "velotra-label"));
    return label != nullptr ? label : "";
  }

  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    WindowEvent e;
    e.kind = WindowEvent::Kind::CloseRequested;
    self->host_->window_event(label_of(window), e);
    return e.close_prevented ? TRUE : FALSE;
  }

  void destroy_windows() {
    auto windows = std::exchange(windows_, {});
    content_views_.clear();
    channel_.close();
    for (auto& [label, slot] : windows) {
      g_signal_handlers_disconnect_by_data(slot.view, this);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(slot.view), this);
      g_signal_handlers_disconnect_by_data(slot.window, this);
      gtk_widget_destroy(slot.window);
    }
  }

  static void on_destroy(GtkWidget* window, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    const std::string label = label_of(window);
    auto it = self->windows_.find(label);
    if (it == self->windows_.end()) return;
    self->channel_.remove_view(it->second.view);
    for (auto c = self->content_views_.begin(); c != self->content_views_.end();) {
      c = c->second == it->second.view ? self->content_views_.erase(c) : std::next(c);
    }
    self->windows_.erase(it);
    WindowEvent e;
    e.kind = WindowEvent::Kind::Destroyed;
    self->host_->window_event(label, e);
    if (self->windows_.empty()) self->host_->exit_requested(std::nullopt);
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    gtk::serve_asset(request, self->context_.assets, self->csp_, &self->early_assets_);
  }

  static void on_message(WebKitUserContentManager* content, WebKitJavascriptResult* message, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    auto it = self->content_views_.find(content);
    if (it == self->content_views_.end()) return;
    const bool from_app_page = on_app_origin(webkit_web_view_get_uri(it->second));
    self->channel_.receive(*self->host_, it->second, from_app_page, message);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        if (on_app_origin(webkit_uri_request_get_uri(request))) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
      default: return FALSE;
    }
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
    if (event == WEBKIT_LOAD_COMMITTED)
      if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkBackend*>(self_ptr)->channel_.page_changed(view);
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context_.config.product_name.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", callback(&GtkBackend::on_automation_view), self);
  }

  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self_ptr) {
    auto* self = static_cast<GtkBackend*>(self_ptr);
    auto it = self->windows_.find(self->context_.config.window.label);
    return it == self->windows_.end() ? nullptr : it->second.view;
  }

  Context context_;
  Menu menu_;
  std::shared_ptr<gtk::PostedTasks> posted_ = std::make_shared<gtk::PostedTasks>();
  gtk::PageChannel channel_{*this};
  std::string csp_;
  gtk::EarlyAssets early_assets_;
  Host* host_ = nullptr;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  guint sigterm_source_ = 0;
  bool automation_ = false;
  bool started_primary_ = false;
  bool ready_ = false;
  bool held_ = false;
  int exit_code_ = 0;
  std::thread::id main_id_;
  std::map<std::string, Slot> windows_;
  std::map<WebKitUserContentManager*, WebKitWebView*> content_views_;
  std::vector<std::shared_ptr<gtk::StatusNotifier>> notifiers_;
};

}  // namespace

std::shared_ptr<Backend> make_gtk_backend() {
  // Without WebKit's DMA-BUF renderer the page renders the same and the app's processes need
  // about half the private memory (software GL here). Set before the first WebKit object and
  // only when the user has not chosen: WEBKIT_DISABLE_DMABUF_RENDERER=0 brings it back.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // The page's script is small and mostly waits; compiled, it keeps the web process about
  // 14 MiB larger for nothing the user sees. JavaScriptCore reads its options from the
  // environment the web process starts with; JSC_useJIT=true brings the compilers back.
  g_setenv("JSC_useJIT", "false", FALSE);
  return std::make_shared<GtkBackend>();
}

}  // namespace shell
