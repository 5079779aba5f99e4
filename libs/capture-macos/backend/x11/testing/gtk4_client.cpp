// A GTK 4 application for the X11 backend's tests: a row of calculator buttons ("7", "8",
// "+", "="), a plain entry named "Name" and a password entry named "Secret", in a window
// moved to a given place. A button "Hidden" is in the tree but never shown. With --x2 and
// --y2 a second window of the same size and content, titled apart, shows there too. Once they
// have drawn, it prints one line (rectangles in each X window's coordinates, device pixels):
//   ready window=<id> seven=x,y,w,h eight=... plus=... equals=... name=... secret=...
//   [window2=<id> name2=... secret2=...]
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "client_arguments.hpp"

namespace {

struct AppWindow {
  int x = 100;
  int y = 100;
  GtkWidget* window = nullptr;
  GtkWidget* seven = nullptr;
  GtkWidget* eight = nullptr;
  GtkWidget* plus = nullptr;
  GtkWidget* equals = nullptr;
  GtkWidget* name = nullptr;
  GtkWidget* secret = nullptr;
  bool moved = false;
  bool drawn = false;
};

struct App {
  AppWindow first;
  AppWindow second;
  bool two = false;
};

std::string rect_of(GtkWidget* widget, GtkWidget* window) {
  graphene_rect_t bounds;
  if (!gtk_widget_compute_bounds(widget, window, &bounds)) return "0,0,0,0";
  double sx = 0;
  double sy = 0;
  gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
  const int s = gtk_widget_get_scale_factor(window);
  const auto px = [s](double v) { return std::to_string(static_cast<int>(v * s)); };
  return px(bounds.origin.x + sx) + "," + px(bounds.origin.y + sy) + "," + px(bounds.size.width) + "," +
         px(bounds.size.height);
}

Window xid_of(GtkWidget* window) { return gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))); }

gboolean report(gpointer data) {
  auto* app = static_cast<App*>(data);
  const AppWindow& w = app->first;
  std::printf("ready window=%lu seven=%s eight=%s plus=%s equals=%s name=%s secret=%s", xid_of(w.window),
              rect_of(w.seven, w.window).c_str(), rect_of(w.eight, w.window).c_str(), rect_of(w.plus, w.window).c_str(),
              rect_of(w.equals, w.window).c_str(), rect_of(w.name, w.window).c_str(),
              rect_of(w.secret, w.window).c_str());
  if (app->two) {
    const AppWindow& v = app->second;
    std::printf(" window2=%lu name2=%s secret2=%s", xid_of(v.window), rect_of(v.name, v.window).c_str(),
                rect_of(v.secret, v.window).c_str());
  }
  std::printf("\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

App* the_app = nullptr;

// GTK 4 places no window itself: the client asks the X server (or its manager) to move it,
// then waits for the frame after that to report.
gboolean tick(GtkWidget* widget, GdkFrameClock*, gpointer data) {
  auto* w = static_cast<AppWindow*>(data);
  if (!w->moved) {
    w->moved = true;
    GdkDisplay* display = gtk_widget_get_display(widget);
    Display* x = gdk_x11_display_get_xdisplay(display);
    XMoveWindow(x, xid_of(widget), w->x, w->y);
    XFlush(x);
    return G_SOURCE_CONTINUE;
  }
  if (!w->drawn) {
    w->drawn = true;
    if (the_app->first.drawn && (!the_app->two || the_app->second.drawn)) g_timeout_add(300, report, the_app);
  }
  return G_SOURCE_REMOVE;
}

GtkWidget* button(GtkWidget* grid, const char* label, int column) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_widget_set_size_request(b, 56, 40);
  gtk_grid_attach(GTK_GRID(grid), b, column, 0, 1, 1);
  return b;
}

void build(GtkApplication* application, AppWindow* app, const char* title) {
  app->window = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(app->window), title);
  gtk_window_set_default_size(GTK_WINDOW(app->window), 320, 240);
  // Drawn by the client, as GNOME's applications are: the window's widget sits inside
  // margins of its X window.
  gtk_window_set_titlebar(GTK_WINDOW(app->window), gtk_header_bar_new());
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  gtk_widget_set_margin_top(box, 12);
  gtk_widget_set_margin_bottom(box, 12);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 12);
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_column_spacing(GTK_GRID(grid), 8);
  app->seven = button(grid, "7", 0);
  app->eight = button(grid, "8", 1);
  app->plus = button(grid, "+", 2);
  app->equals = button(grid, "=", 3);
  GtkWidget* hidden = button(grid, "Hidden", 4);
  gtk_widget_set_visible(hidden, FALSE);
  gtk_box_append(GTK_BOX(box), grid);
  app->name = gtk_entry_new();
  gtk_accessible_update_property(GTK_ACCESSIBLE(app->name), GTK_ACCESSIBLE_PROPERTY_LABEL, "Name", -1);
  gtk_box_append(GTK_BOX(box), app->name);
  app->secret = gtk_password_entry_new();
  gtk_accessible_update_property(GTK_ACCESSIBLE(app->secret), GTK_ACCESSIBLE_PROPERTY_LABEL, "Secret", -1);
  gtk_box_append(GTK_BOX(box), app->secret);
  gtk_window_set_child(GTK_WINDOW(app->window), box);
  gtk_widget_add_tick_callback(app->window, tick, app, nullptr);
  gtk_window_present(GTK_WINDOW(app->window));
}

void activate(GtkApplication* application, gpointer data) {
  auto* app = static_cast<App*>(data);
  build(application, &app->first, "velotra gtk4 test client");
  if (app->two) build(application, &app->second, "velotra gtk4 second window");
}

}  // namespace

int main(int argc, char** argv) {
  App app;
  the_app = &app;
  const ClientArguments given(argc, argv);
  app.first.x = static_cast<int>(given.number("--x", app.first.x));
  app.first.y = static_cast<int>(given.number("--y", app.first.y));
  app.two = given.has("--x2");
  app.second.x = static_cast<int>(given.number("--x2", app.second.x));
  app.second.y = static_cast<int>(given.number("--y2", app.second.y));
  GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(application, "activate", G_CALLBACK(activate), &app);
  const int status = g_application_run(G_APPLICATION(application), 1, argv);
  g_object_unref(application);
  return status;
}
