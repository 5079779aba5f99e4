// An application for the X11 backend's tests to record: a block of one known colour above a
// plain entry named "Name" and a password entry named "Secret", in a window of a given place
// and size. Once it has drawn, it prints one line (rectangles in window coordinates):
//   ready window=<id> colour=x,y,w,h name=x,y,w,h secret=x,y,w,h
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Options {
  int x = 100;
  int y = 100;
  int width = 400;
  int height = 300;
  unsigned long colour = 0xff0000;
};

struct App {
  Options options;
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  GtkWidget* name = nullptr;
  GtkWidget* secret = nullptr;
  bool reported = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--x") o.x = static_cast<int>(std::strtol(value, nullptr, 10));
    if (key == "--y") o.y = static_cast<int>(std::strtol(value, nullptr, 10));
    if (key == "--width") o.width = static_cast<int>(std::strtol(value, nullptr, 10));
    if (key == "--height") o.height = static_cast<int>(std::strtol(value, nullptr, 10));
    if (key == "--colour") o.colour = std::strtoul(value, nullptr, 16);
  }
  return o;
}

std::string rect_of(GtkWidget* widget, GtkWidget* window) {
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y);
  return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(gtk_widget_get_allocated_width(widget)) +
         "," + std::to_string(gtk_widget_get_allocated_height(widget));
}

gboolean report(gpointer data) {
  auto* app = static_cast<App*>(data);
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(app->window));
  std::printf("ready window=%lu colour=%s name=%s secret=%s\n", static_cast<unsigned long>(xid),
              rect_of(app->area, app->window).c_str(), rect_of(app->name, app->window).c_str(),
              rect_of(app->secret, app->window).c_str());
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

GtkWidget* entry(const char* accessible_name, bool password) {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(e), password ? FALSE : TRUE);
  atk_object_set_name(gtk_widget_get_accessible(e), accessible_name);
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  App app;
  app.options = parse(argc, argv);

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(app.window), "velotra x11 test client");
  gtk_window_set_resizable(GTK_WINDOW(app.window), FALSE);
  gtk_widget_set_size_request(app.window, app.options.width, app.options.height);
  gtk_window_move(GTK_WINDOW(app.window), app.options.x, app.options.y);
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_after(app.window, "draw", G_CALLBACK(window_drawn), &app);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  app.area = gtk_drawing_area_new();
  gtk_widget_set_vexpand(app.area, TRUE);
  g_signal_connect(app.area, "draw", G_CALLBACK(draw_colour), &app);
  app.name = entry("Name", false);
  app.secret = entry("Secret", true);
  gtk_box_pack_start(GTK_BOX(box), app.area, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), app.name, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), app.secret, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(app.window), box);

  gtk_widget_show_all(app.window);
  gtk_main();
  return 0;
}
