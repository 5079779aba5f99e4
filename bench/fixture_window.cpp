// bench_fixture_window: the windows bench/fixtures/make-fixtures photographs, and the shot.
//   bench_fixture_window ui      a 1920x1080 application window: header bar, sidebar, form
//                                controls, a table and a text view
//   bench_fixture_window photo   a 1920x1080 image viewer showing a generated photo-like
//                                picture (smooth fields, texture, sensor grain)
//   bench_fixture_window shot F  writes the root window's top-left 1920x1080 to F (PNG)
// The windows print "ready" once drawn.
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Prints the line the caller waits for. The flush matters because stdout into a pipe is
// block-buffered, so without it "ready" could stay in the buffer until the program exits.
// Returning G_SOURCE_REMOVE makes the timeout fire only once.
gboolean report_ready(gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

// This handler is connected after the window's own draw handler, so its first call comes once a
// frame has been painted. The static flag arms the 500 ms timeout only on that first draw, which
// leaves time for further frames before "ready" goes out. Returning FALSE lets any other draw
// handlers run.
gboolean drawn(GtkWidget*, cairo_t*, gpointer) {
  static bool reported = false;
  if (!reported) {
    reported = true;
    g_timeout_add(500, report_ready, nullptr);
  }
  return FALSE;
}

// Builds the window both modes share: a header bar with a close button as its titlebar, the
// fixture size, and a request to sit at the screen's top-left. Destroying the window quits
// gtk_main, and the window reports ready after its first draw. The window manager decides whether
// the move request is honoured.
GtkWidget* toplevel(const char* title, const char* subtitle) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), title);
  gtk_header_bar_set_subtitle(GTK_HEADER_BAR(header), subtitle);
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), header);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_after(window, "draw", G_CALLBACK(drawn), nullptr);
  return window;
}

// Returns the header bar that toplevel installed, so callers can pack buttons into it.
GtkWidget* header_of(GtkWidget* window) { return gtk_window_get_titlebar(GTK_WINDOW(window)); }

// Puts the label in column 0, aligned toward the control, and the control in column 1, stretched
// horizontally so every row's controls share one edge.
void add_row(GtkGrid* grid, int row, const char* label, GtkWidget* control) {
  GtkWidget* l = gtk_label_new(label);
  gtk_widget_set_halign(l, GTK_ALIGN_END);
  gtk_grid_attach(grid, l, 0, row, 1, 1);
  gtk_widget_set_hexpand(control, TRUE);
  gtk_grid_attach(grid, control, 1, row, 1, 1);
}

GtkWidget* entry_with(const char* text) {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(e), text);
  return e;
}

// Rows 0 to 8 pair a label with a control. Row 9 holds only the button box in column 1 and has no
// label.
GtkWidget* form() {
  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_row_spacing(GTK_GRID(grid), 8);
  gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
  gtk_container_set_border_width(GTK_CONTAINER(grid), 18);
  auto* g = GTK_GRID(grid);
  add_row(g, 0, "Project name", entry_with("Quarterly onboarding walkthrough"));
  add_row(g, 1, "Owner", entry_with("Dana Whitfield <dana.whitfield@example.org>"));
  GtkWidget* combo = gtk_combo_box_text_new();
  for (const char* s : {"Step by step guide", "Reference card", "Video outline"}) {
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(combo), s);
  }
  gtk_combo_box_set_active(GTK_COMBO_BOX(combo), 0);
  add_row(g, 2, "Template", combo);
  add_row(g, 3, "Steps per page", gtk_spin_button_new_with_range(1, 50, 1));
  GtkWidget* scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
  gtk_range_set_value(GTK_RANGE(scale), 62);
  add_row(g, 4, "Screenshot quality", scale);
  GtkWidget* progress = gtk_progress_bar_new();
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progress), 0.42);
  gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(progress), TRUE);
  add_row(g, 5, "Upload", progress);

  GtkWidget* checks = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
  for (const char* s : {"Blur sensitive fields", "Record keystrokes", "Show pointer", "Add step numbers"}) {
    GtkWidget* c = gtk_check_button_new_with_label(s);
    // Every box is ticked except the one whose label starts with 'R', so ticked and empty boxes
    // both appear.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(c), s[0] != 'R');
    gtk_box_pack_start(GTK_BOX(checks), c, FALSE, FALSE, 0);
  }
  add_row(g, 6, "Options", checks);

  GtkWidget* radios = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
  GtkWidget* first = nullptr;
  for (const char* s : {"Whole display", "One window", "A region"}) {
    // The first radio button starts a new group and each later one joins the first one's group. As
    // a result only one of the three is active, the first by default.
    GtkWidget* r = first == nullptr ? gtk_radio_button_new_with_label(nullptr, s)
                                    : gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(first), s);
    if (first == nullptr) first = r;
    gtk_box_pack_start(GTK_BOX(radios), r, FALSE, FALSE, 0);
  }
  add_row(g, 7, "Capture", radios);

  GtkWidget* switches = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  GtkWidget* sw = gtk_switch_new();
  gtk_switch_set_active(GTK_SWITCH(sw), TRUE);
  gtk_box_pack_start(GTK_BOX(switches), sw, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(switches), gtk_label_new("Share with the team when finished"), FALSE, FALSE, 0);
  add_row(g, 8, "Sharing", switches);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  for (const char* s : {"Cancel", "Preview", "Apply"}) {
    // pack_end places widgets from the right edge, so the buttons show in reverse order: Apply at
    // the far right, then Preview, then Cancel.
    gtk_box_pack_end(GTK_BOX(buttons), gtk_button_new_with_label(s), FALSE, FALSE, 0);
  }
  gtk_grid_attach(g, buttons, 1, 9, 1, 1);
  return grid;
}

// Builds 40 rows of five string columns. Every value comes from arithmetic on the row index, so
// the table is the same on every run.
GtkWidget* table() {
  GtkListStore* store =
      gtk_list_store_new(5, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
  const std::array<const char*, 12> verbs = {"Open",  "Click", "Type",   "Select", "Drag",   "Scroll",
                                             "Close", "Save",  "Rename", "Upload", "Search", "Filter"};
  const std::array<const char*, 10> things = {"the Settings menu", "Save as…",      "the report title", "Invoices 2024",
                                              "the date field",    "Share button",  "the sidebar",      "Export PDF",
                                              "column Amount",     "the search box"};
  for (int i = 0; i < 40; ++i) {
    GtkTreeIter it;
    gtk_list_store_append(store, &it);
    const std::string step = "Step " + std::to_string(i + 1);
    // Strides 7 and 3 walk the two arrays at different rates. For example, i=2 gives verbs[14 % 12
    // = 2], "Type", and things[6], "the sidebar".
    const std::string action = std::string(verbs[(i * 7) % verbs.size()]) + " " + things[(i * 3) % things.size()];
    char when[32];
    // The day is 1 + i % 28, the hour 9 + i % 8 and the minute (i * 17) % 60. For example, i=5
    // gives day 6, hour 14, minute 25.
    std::snprintf(when, sizeof when, "2024-11-%02d %02d:%02d", 1 + i % 28, 9 + i % 8, (i * 17) % 60);
    // Sizes fall between 180 and 579 KB; i=3 gives 180 + 111 = 291 KB.
    const std::string size = std::to_string(180 + (i * 37) % 400) + " KB";
    // The % 5 test comes first, so index 15 is "Needs review" rather than "Edited". Other
    // multiples of 3 are "Edited", and the remaining rows are "Recorded".
    const char* state = i % 5 == 0 ? "Needs review" : i % 3 == 0 ? "Edited" : "Recorded";
    gtk_list_store_set(store, &it, 0, step.c_str(), 1, action.c_str(), 2, when, 3, size.c_str(), 4, state, -1);
  }
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  // The view holds its own reference to the model, so dropping this one leaves the store owned by
  // the view.
  g_object_unref(store);
  int column = 0;
  for (const char* title : {"Step", "Action", "Recorded", "Size", "State"}) {
    GtkTreeViewColumn* c =
        gtk_tree_view_column_new_with_attributes(title, gtk_cell_renderer_text_new(), "text", column++, nullptr);
    gtk_tree_view_column_set_resizable(c, TRUE);
    gtk_tree_view_append_column(GTK_TREE_VIEW(view), c);
  }
  // Selects the fourth row (index 3) so that a highlighted row appears in the shot.
  gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(view)),
                                 gtk_tree_path_new_from_indices(3, -1));
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  return scroll;
}

GtkWidget* notes() {
  GtkWidget* view = gtk_text_view_new();
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 12);
  gtk_text_view_set_right_margin(GTK_TEXT_VIEW(view), 12);
  std::string text;
  const char* paragraphs[] = {
      "Before recording, close every window that shows customer data. The recorder blurs the fields "
      "it knows to be sensitive, but a spreadsheet open behind the browser is not one of them.",
      "Each step keeps one screenshot and the element that was clicked. Rename the steps afterwards so "
      "that a reader who skims the guide still finds the one action they came for.",
      "When a step shows the wrong window, delete it rather than cropping the screenshot: the guide "
      "keeps the original pixels so that the highlight stays where the click was.",
      "Exports go to the shared folder named after the project. Reviewers get a link; nobody needs "
      "an account to read the guide, only to comment on it.",
  };
  // The four paragraphs repeat three times, which gives twelve blocks separated by blank lines.
  for (int round = 0; round < 3; ++round) {
    for (const char* p : paragraphs) {
      text += p;
      text += "\n\n";
    }
  }
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text.c_str(), -1);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  return scroll;
}

GtkWidget* sidebar() {
  GtkWidget* list = gtk_list_box_new();
  const char* rows[] = {"Overview",  "Recordings", "Drafts",       "Shared with me",    "Templates", "Brand kit",
                        "Exports",   "Reviewers",  "Integrations", "Storage",           "Billing",   "Members",
                        "Audit log", "Trash",      "Help center",  "Keyboard shortcuts"};
  for (const char* r : rows) {
    GtkWidget* label = gtk_label_new(r);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_widget_set_margin_start(label, 16);
    gtk_widget_set_margin_top(label, 8);
    gtk_widget_set_margin_bottom(label, 8);
    gtk_list_box_insert(GTK_LIST_BOX(list), label, -1);
  }
  // Selects the second row so that the list shows a highlight. The 260-pixel width request keeps
  // the sidebar from collapsing to its labels' width.
  gtk_list_box_select_row(GTK_LIST_BOX(list), gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), 1));
  gtk_widget_set_size_request(list, 260, -1);
  return list;
}

// Layout: Open and Save sit on the header's left and the search entry on its right. The body is
// the sidebar, a separator and a notebook. gtk_main blocks until the window is destroyed.
int ui_window() {
  GtkWidget* window = toplevel("Project settings", "Quarterly onboarding walkthrough");
  GtkWidget* header = header_of(window);
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header), gtk_button_new_with_label("Open"));
  gtk_header_bar_pack_start(GTK_HEADER_BAR(header), gtk_button_new_with_label("Save"));
  GtkWidget* search = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(search), "Search steps");
  gtk_header_bar_pack_end(GTK_HEADER_BAR(header), search);

  GtkWidget* notebook = gtk_notebook_new();
  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(page), form(), FALSE, FALSE, 0);
  GtkWidget* lower = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_paned_pack1(GTK_PANED(lower), table(), TRUE, FALSE);
  gtk_paned_pack2(GTK_PANED(lower), notes(), TRUE, FALSE);
  // Places the divider between the table and the notes 900 pixels from the left edge.
  gtk_paned_set_position(GTK_PANED(lower), 900);
  gtk_box_pack_start(GTK_BOX(page), lower, TRUE, TRUE, 0);
  for (const char* tab : {"General", "Capture", "Export", "Sharing"}) {
    // Only "General" starts with 'G', so only that tab gets the built page; the other tabs show
    // their name as a plain label.
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), tab[0] == 'G' ? page : gtk_label_new(tab), gtk_label_new(tab));
  }
  GtkWidget* body = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_pack_start(GTK_BOX(body), sidebar(), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(body), gtk_separator_new(GTK_ORIENTATION_VERTICAL), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(body), notebook, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), body);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- the photo

std::uint32_t hash(std::int32_t x, std::int32_t y, std::uint32_t seed) {
  // Mixes coordinates and seed into 32 bits. Unsigned arithmetic wraps by definition, so the same
  // inputs always give the same value.
  auto h = static_cast<std::uint32_t>(x) * 374761393U + static_cast<std::uint32_t>(y) * 668265263U + seed * 2246822519U;
  h = (h ^ (h >> 13)) * 1274126177U;
  return h ^ (h >> 16);
}

double lattice(std::int32_t x, std::int32_t y, std::uint32_t seed) {
  // Scales the low 16 bits to [0, 1]: 0 maps to 0.0 and 0xFFFF maps to 1.0.
  return static_cast<double>(hash(x, y, seed) & 0xFFFF) / 65535.0;
}

// Smooth value noise in [0, 1].
double value_noise(double x, double y, std::uint32_t seed) {
  // floor rather than a plain cast keeps negative coordinates in the right cell: x = -0.25 gives
  // cell -1 and tx = 0.75.
  const double fx = std::floor(x);
  const double fy = std::floor(y);
  const auto ix = static_cast<std::int32_t>(fx);
  const auto iy = static_cast<std::int32_t>(fy);
  const double tx = x - fx;
  const double ty = y - fy;
  // The curve 3t² − 2t³ flattens the blend at cell edges. For example, t = 0.5 stays 0.5 and t =
  // 0.25 becomes 0.15625.
  const double sx = tx * tx * (3 - 2 * tx);
  const double sy = ty * ty * (3 - 2 * ty);
  const double a = lattice(ix, iy, seed);
  const double b = lattice(ix + 1, iy, seed);
  const double c = lattice(ix, iy + 1, seed);
  const double d = lattice(ix + 1, iy + 1, seed);
  // Bilinear blend of the four corner values. The weights sum to 1 and each corner lies in [0, 1],
  // so the result does too.
  return (a + (b - a) * sx) * (1 - sy) + (c + (d - c) * sx) * sy;
}

// Each octave halves the amplitude, multiplies the frequency by 2.03 and moves the seed by one.
// Dividing by the summed amplitudes keeps the result in [0, 1]; with five octaves the divisor is
// 0.96875. Callers pass five or six octaves.
double fbm(double x, double y, std::uint32_t seed, int octaves) {
  double sum = 0;
  double amplitude = 0.5;
  double norm = 0;
  for (int o = 0; o < octaves; ++o) {
    sum += amplitude * value_noise(x, y, seed + static_cast<std::uint32_t>(o));
    norm += amplitude;
    amplitude *= 0.5;
    x *= 2.03;
    y *= 2.03;
  }
  return sum / norm;
}

// Rounds first, then clamps to 0..255: -2.6 becomes 0 and 254.6 becomes 255.
std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// A landscape: sky with clouds, far hills, a textured field, sensor grain on everything.
GdkPixbuf* photo(int width, int height) {
  // The pixbuf has three channels and no alpha. Its rows may be padded past width × 3, so pixels
  // are addressed through the rowstride.
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  std::uint32_t grain = 99;
  for (int y = 0; y < height; ++y) {
    const double v = static_cast<double>(y) / height;
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width;
      double r = 0;
      double g = 0;
      double b = 0;
      // Horizon and ridge depend only on the column, so their heights waver across the picture.
      // Since fbm lies in [0, 1], the horizon stays within 0.43–0.53 and the ridge within
      // 0.54–0.66. The ridge is therefore always below the horizon on screen, which keeps the haze
      // divisor positive.
      const double horizon = 0.48 + 0.10 * (fbm(u * 3, 0.5, 11, 5) - 0.5);
      const double ridge = 0.60 + 0.12 * (fbm(u * 5, 1.5, 23, 6) - 0.5);
      if (v < horizon) {
        // Shifts and stretches the noise before clamping: fbm at or below 0.45 gives clear sky,
        // and about 0.905 or more gives full cloud.
        const double cloud = std::clamp((fbm(u * 6, v * 10, 5, 6) - 0.45) * 2.2, 0.0, 1.0);
        r = 70 + 110 * v + 150 * cloud;
        g = 120 + 90 * v + 110 * cloud;
        b = 200 + 40 * v + 30 * cloud;
      } else if (v < ridge) {
        const double t = fbm(u * 20, v * 20, 31, 5);
        // Haze is 1 at the horizon and falls toward 0 at the ridge, so the hills lighten near the
        // sky.
        const double haze = (ridge - v) / (ridge - horizon);
        r = 60 + 50 * t + 60 * haze;
        g = 80 + 50 * t + 50 * haze;
        b = 90 + 40 * t + 70 * haze;
      } else {
        const double t = fbm(u * 40, v * 90, 47, 6);
        // Depth runs from 0 at the ridge to just under 1 at the bottom row.
        const double depth = (v - ridge) / (1 - ridge);
        r = 70 + 90 * t + 30 * depth;
        g = 110 + 80 * t - 10 * depth;
        b = 30 + 40 * t;
      }
      // A single linear congruential state, seeded with 99 and advanced in scan order, makes the
      // grain identical on every run. The top 8 bits mod 7, minus 3, give an offset from -3 to 3
      // that is added equally to all three channels. Sums can pass 255 (sky blue reaches 270
      // before grain), which channel clamps.
      grain = grain * 1664525U + 1013904223U;
      const double n = static_cast<double>((grain >> 24) % 7) - 3.0;
      guchar* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + static_cast<std::ptrdiff_t>(x) * 3;
      p[0] = channel(r + n);
      p[1] = channel(g + n);
      p[2] = channel(b + n);
    }
  }
  return pixbuf;
}

int photo_window() {
  GtkWidget* window = toplevel("valley-at-dusk.png", "2400 × 1600 pixels — 71%");
  GtkWidget* header = header_of(window);
  for (const char* s : {"◀", "▶"}) gtk_header_bar_pack_start(GTK_HEADER_BAR(header), gtk_button_new_with_label(s));
  for (const char* s : {"Edit", "Share"}) gtk_header_bar_pack_end(GTK_HEADER_BAR(header), gtk_button_new_with_label(s));
  // The picture is smaller than the window. The image widget keeps its own reference, so the local
  // one is dropped.
  GdkPixbuf* picture = photo(1800, 960);
  GtkWidget* image = gtk_image_new_from_pixbuf(picture);
  g_object_unref(picture);
  gtk_container_add(GTK_CONTAINER(window), image);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// Reads the root window's top-left fixture-sized region and saves it as PNG. It returns 1 if
// either the read or the save fails, freeing the GError when one was set.
int shot(const char* path) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, kWidth, kHeight);
  if (pixbuf == nullptr) {
    std::fprintf(stderr, "shot: cannot read the root window\n");
    return 1;
  }
  GError* error = nullptr;
  // "compression" 9 is gdk-pixbuf's PNG option for the strongest zlib level, which trades write
  // time for file size.
  const gboolean saved = gdk_pixbuf_save(pixbuf, path, "png", &error, "compression", "9", nullptr);
  g_object_unref(pixbuf);
  if (saved == FALSE) {
    std::fprintf(stderr, "shot: %s\n", error != nullptr ? error->message : "cannot write");
    if (error != nullptr) g_error_free(error);
    return 1;
  }
  return 0;
}

}  // namespace

// gtk_init removes GTK's own options from argv first, so argv[1] is the mode. An unknown mode, or
// shot without a file, falls through to the usage message and exit code 2.
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ui") return ui_window();
  if (mode == "photo") return photo_window();
  if (mode == "shot" && argc > 2) return shot(argv[2]);
  std::fprintf(stderr, "usage: bench_fixture_window ui | photo | shot FILE\n");
  return 2;
}
