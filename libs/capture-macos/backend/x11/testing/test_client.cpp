// An application for the X11 backend's tests to record: a block of one known colour above a
// row of two controls drawn as text, a plain entry named "Name", a password entry named
// "Secret" and a button, in a window of a given place and size. The row, between the block and
// the entry, holds a link named "Help" whose text "Read the help" is a label inside it (left
// half) and a button named "Search" whose glyph is a label inside it (right half), as web
// pages build them. A second password entry, "Hidden", is in the tree but not shown until
// SIGUSR1, which also renames the plain entry "Password hint". Places and sizes are in device
// pixels also under GDK_SCALE. SIGUSR2 maps an override-redirect window of this process over
// the whole window, one its accessibility tree does not know of (a popup its toolkit has not
// placed in the tree yet). Once it has drawn, it prints one line (rectangles in window coordinates, device pixels):
//   ready window=<id> colour=x,y,w,h name=x,y,w,h secret=x,y,w,h button=x,y,w,h
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "client_arguments.hpp"

namespace {

struct Options {
  int x = 100;
  int y = 100;
  int width = 400;
  int height = 300;
  unsigned long colour = 0xff0000;
  bool popup = false;  // override-redirect, as menus and tooltips are
};

struct App {
  Options options;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* name = nullptr;
  GtkWidget* secret = nullptr;
  GtkWidget* button = nullptr;
  GtkWidget* hidden = nullptr;
  bool reported = false;
};

Options parse(int argc, char** argv) {
  const ClientArguments given(argc, argv);
  Options o;
  o.x = static_cast<int>(given.number("--x", o.x));
  o.y = static_cast<int>(given.number("--y", o.y));
  o.width = static_cast<int>(given.number("--width", o.width));
  o.height = static_cast<int>(given.number("--height", o.height));
  o.colour = static_cast<unsigned long>(given.number("--colour", static_cast<long>(o.colour), 16));
  o.popup = given.text("--popup") == "1";
  return o;
}

std::string rect_of(GtkWidget* widget, GtkWidget* window) {
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y);
  const int s = gtk_widget_get_scale_factor(window);
  return std::to_string(x * s) + "," + std::to_string(y * s) + "," +
         std::to_string(gtk_widget_get_allocated_width(widget) * s) + "," +
         std::to_string(gtk_widget_get_allocated_height(widget) * s);
}

gboolean report(gpointer data) {
  auto* app = static_cast<App*>(data);
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(app->window));
  std::printf("ready window=%lu colour=%s name=%s secret=%s button=%s\n", static_cast<unsigned long>(xid),
              rect_of(app->area, app->window).c_str(), rect_of(app->name, app->window).c_str(),
              rect_of(app->secret, app->window).c_str(), rect_of(app->button, app->window).c_str());
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

gboolean draw_colour(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* app = static_cast<App*>(data);
  const unsigned long c = app->options.colour;
  cairo_set_source_rgb(cr, static_cast<double>((c >> 16) & 0xff) / 255.0, static_cast<double>((c >> 8) & 0xff) / 255.0,
                       static_cast<double>(c & 0xff) / 255.0);
  cairo_paint(cr);
  return FALSE;
}

gboolean window_drawn(GtkWidget*, cairo_t*, gpointer data) {
  auto* app = static_cast<App*>(data);
  if (!app->reported) {
    app->reported = true;
    g_idle_add(report, app);
  }
  return FALSE;
}

// A box that the accessibility tree offers as a control, with its text as a child.
GtkWidget* text_control(AtkRole role, const char* accessible_name, const char* text) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new(text), TRUE, TRUE, 0);
  AtkObject* accessible = gtk_widget_get_accessible(box);
  atk_object_set_role(accessible, role);
  atk_object_set_name(accessible, accessible_name);
  return box;
}

GtkWidget* entry(const char* accessible_name, bool password) {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(e), password ? FALSE : TRUE);
  atk_object_set_name(gtk_widget_get_accessible(e), accessible_name);
  return e;
}

gboolean change(gpointer data) {
  auto* app = static_cast<App*>(data);
  atk_object_set_name(gtk_widget_get_accessible(app->name), "Password hint");
  gtk_widget_show(app->hidden);
  return G_SOURCE_CONTINUE;
}

// A bare X window, drawn by the server, made on GDK's own connection.
gboolean cover(gpointer data) {
  auto* app = static_cast<App*>(data);
  Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0x00ff00;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), app->options.x, app->options.y,
                                 static_cast<unsigned>(app->options.width), static_cast<unsigned>(app->options.height),
                                 0, CopyFromParent, InputOutput, nullptr, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, w);
  XFlush(d);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  App app;
  app.options = parse(argc, argv);

  app.window = gtk_window_new(app.options.popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  // GTK places and sizes windows in its own units, GDK_SCALE times smaller than the screen's.
  const int scale = gtk_widget_get_scale_factor(app.window);
  gtk_window_set_title(GTK_WINDOW(app.window), "velotra x11 test client");
  gtk_window_set_resizable(GTK_WINDOW(app.window), FALSE);
  gtk_widget_set_size_request(app.window, app.options.width / scale, app.options.height / scale);
  gtk_window_move(GTK_WINDOW(app.window), app.options.x / scale, app.options.y / scale);
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_after(app.window, "draw", G_CALLBACK(window_drawn), &app);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  app.area = gtk_drawing_area_new();
  gtk_widget_set_vexpand(app.area, TRUE);
  g_signal_connect(app.area, "draw", G_CALLBACK(draw_colour), &app);
  app.name = entry("Name", false);
  app.secret = entry("Secret", true);
  gtk_box_pack_start(GTK_BOX(box), app.area, TRUE, TRUE, 0);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_set_homogeneous(GTK_BOX(row), TRUE);
  gtk_box_pack_start(GTK_BOX(row), text_control(ATK_ROLE_LINK, "Help", "Read the help"), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(row), text_control(ATK_ROLE_PUSH_BUTTON, "Search", "\u2315"), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), app.name, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), app.secret, FALSE, FALSE, 0);
  app.button = gtk_button_new_with_label("Apply");
  gtk_box_pack_start(GTK_BOX(box), app.button, FALSE, FALSE, 0);
  app.hidden = entry("Hidden", true);
  gtk_widget_set_no_show_all(app.hidden, TRUE);
  gtk_box_pack_start(GTK_BOX(box), app.hidden, FALSE, FALSE, 0);
  g_unix_signal_add(SIGUSR1, change, &app);
  g_unix_signal_add(SIGUSR2, cover, &app);
  gtk_container_add(GTK_CONTAINER(app.window), box);

  gtk_widget_show_all(app.window);
  gtk_main();
  return 0;
}
