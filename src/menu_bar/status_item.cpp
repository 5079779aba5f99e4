/*
 * Builds the menu bar status item and keeps it in step with capture. Texts and indicator modes
 * come from a table indexed by status. template_mask turns the compiled PNG into an alpha-only
 * mask, and indicator_variant draws an anti-aliased dot on a copy of it. install creates the menu
 * items and tray icon, then draws mode 0 to prove the native item works. update_capture_status
 * stores one engine's status in the controller. It rewrites the texts, tooltip and indicator only
 * when the shown status changes.
 */
#include <spng.h>

#include <algorithm>
#include <cmath>

#include "menu_bar/menu_bar.hpp"

namespace velotra_embedded {
extern const std::span<const unsigned char> tray_icon_png;
}

namespace velotra_desktop_lib::menu_bar {

namespace {

constexpr std::string_view kUnavailable = "macOS menu bar status item was unavailable";

// One row per status: its label, the quit item's text and its indicator mode.
struct Texts {
  std::string_view label;
  std::string_view quit;
  std::uint8_t mode;
};

// Indexed by SmartCaptureStatus.
constexpr std::array<Texts, 6> kTexts = {{
    {"대기 중", "Velotra 종료", 0},
    {"녹화 중", "녹화를 마친 후 종료", 1},
    {"일시정지됨", "녹화를 마친 후 종료", 2},
    {"저장 중", "녹화를 마친 후 종료", 2},
    {"녹화 완료", "Velotra 종료", 0},
    {"녹화 오류", "Velotra 종료", 0},
}};

// at() throws std::out_of_range for a status value past the table's six rows.
const Texts& texts(SmartCaptureStatus status) { return kTexts.at(static_cast<std::size_t>(status)); }

MenuBarError from_shell(const shell::Error& error) { return MenuBarError{error.message}; }

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kRed{0xFF, 0x3B, 0x30};
constexpr Rgb kOrange{0xFF, 0x95, 0x00};

}  // namespace

std::span<const unsigned char> tray_icon_png() { return velotra_embedded::tray_icon_png; }

std::string_view label(SmartCaptureStatus status) { return texts(status).label; }
std::string status_line(SmartCaptureStatus status) { return "상태 · " + std::string(label(status)); }
std::string_view quit_text(SmartCaptureStatus status) { return texts(status).quit; }
std::string tooltip(SmartCaptureStatus status) { return "Velotra · " + std::string(label(status)); }
std::uint8_t indicator_mode(SmartCaptureStatus status) { return texts(status).mode; }
// Decided apart from the table: these three statuses are the ones whose table mode is nonzero.
bool blocks_quit(SmartCaptureStatus status) {
  return status == SmartCaptureStatus::Recording || status == SmartCaptureStatus::Paused ||
         status == SmartCaptureStatus::Finalizing;
}

std::string MenuBarError::debug() const {
  std::string out = "MenuBarError(\"";
  for (const char c : message) {
    // Quotes and backslashes get a backslash in front, so a"b prints as MenuBarError("a \"b").
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

base::Result<platform::RgbaImage, MenuBarError> template_mask(std::span<const unsigned char> png) {
  // The deleter frees the context on every return path.
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return base::fail(MenuBarError{"menu bar icon metadata is invalid: out of memory"});
  spng_ihdr ihdr{};
  int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size());
  // The header is read only after the buffer is accepted, and the first failing code is the one
  // reported.
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
  if (rc != 0) return base::fail(MenuBarError{std::string("menu bar icon metadata is invalid: ") + spng_strerror(rc)});
  // Palette and low bit depths are expanded, 16-bit samples reduced: every pixel is RGBA8.
  std::size_t size = 0;
  rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  std::vector<std::uint8_t> rgba;
  if (rc == 0) {
    rgba.resize(size);
    // SPNG_DECODE_TRNS turns a tRNS chunk's transparency into alpha values.
    rc = spng_decode_image(ctx.get(), rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  }
  if (rc != 0) return base::fail(MenuBarError{std::string("menu bar icon cannot be decoded: ") + spng_strerror(rc)});
  // Colour channels start at zero and stay there, so the mask is black.
  platform::RgbaImage out{ihdr.width, ihdr.height, std::vector<std::uint8_t>(rgba.size(), 0)};
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned brightness = std::max({rgba[i], rgba[i + 1], rgba[i + 2]});
    // Example: (10, 200, 30, 128) gives 200 × 128 / 255 = 100 after integer division.
    out.rgba[i + 3] = static_cast<std::uint8_t>(brightness * rgba[i + 3] / 255U);
  }
  return out;
}

platform::RgbaImage indicator_variant(const platform::RgbaImage& mask, std::uint8_t mode) {
  platform::RgbaImage out = mask;
  // Mode 0 or an empty image gives a plain copy; any nonzero mode other than 2 draws red.
  if (mode == 0 || mask.width == 0 || mask.height == 0) return out;
  const Rgb colour = mode == 2 ? kOrange : kRed;
  // The dot's box, in pixels from the top left: x = max(width - 8, 0), 3 above the bottom.
  const double left = std::max(static_cast<double>(mask.width) - 8.0, 0.0);
  // For a 32-pixel-high icon, top is 23 and the centre row cy is 26; icons shorter than 9 give a
  // negative top, and the image's rows are still the only ones sampled.
  const double top = static_cast<double>(mask.height) - 3.0 - 6.0;
  const double cx = left + 3.0;
  const double cy = top + 3.0;
  // Each pixel is sampled on a 4 by 4 grid of sub-pixel centres; coverage is the share of samples
  // within radius 3 of (cx, cy).
  for (std::uint32_t y = 0; y < mask.height; ++y) {
    for (std::uint32_t x = 0; x < mask.width; ++x) {
      int inside = 0;
      for (int s = 0; s < 16; ++s) {
        const double px = x + (s % 4 + 0.5) / 4.0 - cx;
        const int row = s / 4;  // 4 x 4 samples per pixel
        const double py = y + (row + 0.5) / 4.0 - cy;
        if (px * px + py * py <= 9.0) ++inside;
      }
      if (inside == 0) continue;
      std::uint8_t* p = &out.rgba[(static_cast<std::size_t>(y) * mask.width + x) * 4];
      // The dot over the glyph, by its coverage.
      const double a = inside / 16.0;
      const double under = p[3] / 255.0;
      // Source-over blending of the dot on the glyph: a half-covered transparent pixel gets alpha
      // 0.5 and stores 128.
      const double alpha = a + under * (1.0 - a);
      auto mix = [&](std::uint8_t dot, std::uint8_t below) {
        // Dividing by alpha removes the premultiplication; alpha is at least 1/16 here because at
        // least one sample was inside.
        return static_cast<std::uint8_t>(std::lround((dot * a + below * under * (1.0 - a)) / alpha));
      };
      p[0] = mix(colour.r, p[0]);
      p[1] = mix(colour.g, p[1]);
      p[2] = mix(colour.b, p[2]);
      p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255.0));
    }
  }
  return out;
}

std::optional<SmartCaptureStatus> MenuBarController::store(CaptureEngine engine, SmartCaptureStatus status) {
  // Locks even if an earlier holder failed, since the fields are plain values.
  auto held = statuses_.lock_ignoring_poison();
  auto& mine = held->engines.at(static_cast<std::size_t>(engine));
  // A repeated status for the same engine changes nothing.
  if (mine == status) return std::nullopt;
  mine = status;
  SmartCaptureStatus shown = status;
  // A blocking status is shown as it is; a non-blocking one gives way to any engine still
  // blocking. Example: Device Recording, then Desktop Completed, leaves Recording shown.
  if (!blocks_quit(status)) {
    for (const auto other : held->engines) {
      if (blocks_quit(other)) shown = other;
    }
  }
  // A value is returned only when the shown status actually changes.
  if (shown == held->shown) return std::nullopt;
  held->shown = shown;
  return shown;
}

std::optional<SmartCaptureStatus> MenuBarController::blocking_status() {
  auto held = statuses_.lock_ignoring_poison();
  // The shown status is checked first, then each engine in order.
  if (blocks_quit(held->shown)) return held->shown;
  for (const auto s : held->engines) {
    if (blocks_quit(s)) return s;
  }
  return std::nullopt;
}

SmartCaptureStatus MenuBarController::shown_status() {
  auto held = statuses_.lock_ignoring_poison();
  return held->shown;
}

base::Result<std::shared_ptr<MenuBarController>, MenuBarError> MenuBarController::install(const shell::App& app) {
  const auto ready = SmartCaptureStatus::Ready;
  // The status line item is disabled; the open and quit items are enabled.
  auto status = app.menu_item(std::string(kStatusItemId), status_line(ready), false);
  if (!status) return base::fail(from_shell(status.error()));
  auto open = app.menu_item(std::string(kOpenItemId), "Velotra 열기", true);
  if (!open) return base::fail(from_shell(open.error()));
  auto quit = app.menu_item(std::string(kTrayQuitId), std::string(quit_text(ready)), true);
  if (!quit) return base::fail(from_shell(quit.error()));
  shell::Menu menu{shell::MenuEntry::of(*status), shell::MenuEntry::of(*open), shell::MenuEntry::separator(),
                   shell::MenuEntry::of(*quit)};

  auto mask = template_mask(tray_icon_png());
  if (!mask) return base::fail(mask.error());

  shell::TrayBuilder builder;
  builder.id = std::string(kStatusIconId);
  builder.icon = std::move(*mask);
  builder.icon_is_template = true;
  builder.menu = std::move(menu);
  // A left click does not open the menu; handle_status_item_click shows the main window instead.
  builder.menu_on_left_click = false;
  builder.tooltip = tooltip(ready);
  builder.on_event = handle_status_item_click;
  auto icon = app.build_tray(std::move(builder));
  if (!icon) return base::fail(from_shell(icon.error()));

  // Proves that the native item exists and can show the indicator.
  if (auto shown = apply_indicator(app, *icon, 0); !shown) return base::fail(shown.error());
  // The controller keeps the status and quit items so it can relabel them later.
  return std::make_shared<MenuBarController>(std::move(*icon), std::move(*status), std::move(*quit));
}

base::Result<void, MenuBarError> apply_indicator(const shell::App& app, const shell::TrayIcon& icon,
                                                 std::uint8_t mode) {
  auto answer = icon.with_native([&](shell::NativeStatusItem* item) {
    // Fails without drawing when there is no native item, the call is off the main thread, or the
    // item is not exported.
    if (item == nullptr || !app.on_main_thread() || !item->exported()) return false;
    item->show_icon(indicator_variant(item->base_icon(), mode));
    return true;
  });
  if (!answer) return base::fail(from_shell(answer.error()));
  // with_native ran, but its closure reported the item as unusable.
  if (!*answer) return base::fail(MenuBarError{std::string(kUnavailable)});
  return {};
}

void update_capture_status(const shell::App& app, SmartCaptureStatus status, CaptureEngine engine) {
  auto controller = app.state<MenuBarController>();
  if (!controller) return;
  const auto shown = controller->store(engine, status);
  // When the shown status does not change, no text, tooltip or icon is touched.
  if (!shown) return;
  // Each update is independent; the stored status is what the quit guard reads.
  (void)controller->status_item().set_text(status_line(*shown));
  (void)controller->quit_item().set_text(std::string(quit_text(*shown)));
  (void)controller->status_icon().set_tooltip(tooltip(*shown));
  (void)apply_indicator(app, controller->status_icon(), indicator_mode(*shown));
}

void handle_status_item_click(const shell::App& app, const shell::TrayEvent& event) {
  // Only the release of a left-button click shows the window.
  if (event.kind == shell::TrayEvent::Kind::Click && event.button == shell::TrayEvent::Button::Left &&
      event.state == shell::TrayEvent::State::Up) {
    show_main_window(app);
  }
}

void show_main_window(const shell::App& app) {
  auto window = app.window("main");
  // With no window labelled "main", nothing happens.
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace velotra_desktop_lib::menu_bar
