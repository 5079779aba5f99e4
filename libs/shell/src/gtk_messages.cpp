#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "gtk_parts.hpp"

namespace shell::gtk {

namespace {

constexpr std::string_view kForeignPage = R"("commands are accepted from the app's page only")";

// The page's end (ui/src/bridge.ts) defines the function once it has loaded; what comes
// before that is lost, as an event is without a listener.
constexpr const char* kReceiveBody =
    "const receive = window.__velotraReceive;\n"
    "if (typeof receive !== \"function\") return;\n"
    "const list = (byIndex) => Array.from({ length: count }, (_, i) => byIndex[i]);\n"
    "receive(list(ids), list(names), list(payloads));";

// One hand-over carries at most this much; the rest follows in the next.
constexpr std::size_t kMaxItemsPerCall = 4096;
constexpr std::size_t kMaxBytesPerCall = std::size_t{8} << 20;
// Hand-overs follow each other at least this far apart, so a flood of events reaches WebKit
// as a few calls with many events each; the first after a quiet moment goes at once.
constexpr std::int64_t kMinCallIntervalUs = 2000;
// An event whose newer one replaces it reaches the page at most once a frame: the page
// applies no more than that, and each hand-over of a snapshot costs the page a parse.
constexpr std::int64_t kLatestIntervalUs = 16000;

// The call id the page put first in its message text, {"id":N,...}: a positive integer that
// a JavaScript number holds exactly. Read here so that even a message refused unread (too
// large, malformed) is answered to its call.
std::optional<double> read_call_id(std::string_view text) {
  constexpr std::string_view kPrefix = R"({"id":)";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::size_t i = kPrefix.size();
  double id = 0;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 16) {
    if (digits == 0 && text[i] == '0') return std::nullopt;
    id = id * 10 + (text[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= text.size() || (text[i] != ',' && text[i] != '}')) return std::nullopt;
  if (id > 9007199254740991.0) return std::nullopt;
  return id;
}

// The length of a JavaScript string, through a property read that copies none of it.
double string_length(JSCValue* value) {
  JSCValue* length = jsc_value_object_get_property(value, "length");
  if (length == nullptr) return 0;
  const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  g_object_unref(length);
  return units;
}

JSCValue* slice(JSCValue* value, std::int64_t begin, std::int64_t end) {
  return jsc_value_object_invoke_method(value, "slice", G_TYPE_INT, static_cast<gint>(begin), G_TYPE_INT,
                                        static_cast<gint>(end), G_TYPE_NONE);
}

GVariant* utf8_string(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return g_variant_new_string(text.c_str());
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  GVariant* v = g_variant_new_string(valid);
  g_free(valid);
  return v;
}

}  // namespace

PageChannel::~PageChannel() { close(); }

void PageChannel::add_view(WebKitWebView* view) {
  const std::uint64_t serial = next_serial_++;
  serials_[view] = serial;
  outboxes_[serial].view = view;
}

void PageChannel::remove_view(WebKitWebView* view) {
  auto it = serials_.find(view);
  if (it == serials_.end()) return;
  outboxes_.erase(it->second);
  serials_.erase(it);
}

void PageChannel::page_changed(WebKitWebView* view) {
  auto serial = serials_.find(view);
  if (serial == serials_.end()) return;
  Outbox& outbox = outboxes_[serial->second];
  ++outbox.page;
  std::erase_if(outbox.items, [](const Item& item) { return item.id != 0; });
}

void PageChannel::close() {
  if (flush_source_ != 0) g_source_remove(std::exchange(flush_source_, 0));
  outboxes_.clear();
  serials_.clear();
}

void PageChannel::receive(Host& host, WebKitWebView* view, bool from_app_page, WebKitJavascriptResult* message) {
  auto serial = serials_.find(view);
  if (serial == serials_.end()) return;
  // WebKit's own value, read here and not kept.
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  // Without a call id there is no call to answer.
  if (value == nullptr || !jsc_value_is_string(value)) return;
  // A text longer than the cap (each of its UTF-16 units is at least one byte of UTF-8) is
  // refused from its length and its opening alone: its characters are never copied, nor
  // converted to be counted.
  const double units = string_length(value);
  if (units > static_cast<double>(kMaxCommandMessageBytes)) {
    JSCValue* opening = slice(value, 0, 32);
    gchar* raw = opening != nullptr && jsc_value_is_string(opening) ? jsc_value_to_string(opening) : nullptr;
    const auto id = read_call_id(raw != nullptr ? raw : "");
    g_free(raw);
    if (opening != nullptr) g_object_unref(opening);
    if (!id) return;
    const std::uint64_t page = outboxes_[serial->second].page;
    if (!from_app_page) {
      answer(serial->second, page, *id, false, kForeignPage);
      return;
    }
    answer(serial->second, page, *id, false, message_too_large());
    malloc_trim(0);
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  const auto id = read_call_id(text);
  if (!id) return;
  const std::uint64_t page = outboxes_[serial->second].page;
  if (!from_app_page) {
    answer(serial->second, page, *id, false, kForeignPage);
    return;
  }
  host.page_message(std::move(text), responder(serial->second, page, *id));
}

Responder PageChannel::responder(std::uint64_t serial, std::uint64_t page, double id) {
  return Responder("", [this, serial, page, id](bool ok, std::string json) {
    main_thread_.post([this, serial, page, id, ok, json = std::move(json)] { answer(serial, page, id, ok, json); });
  });
}

void PageChannel::answer(std::uint64_t serial, std::uint64_t page, double id, bool ok, std::string_view json) {
  auto it = outboxes_.find(serial);
  if (it == outboxes_.end() || it->second.page != page) return;
  std::string envelope = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  envelope += json;
  envelope += '}';
  push(it->second, Item{id, {}, std::move(envelope)});
}

void PageChannel::event(const std::string& name, const std::string& payload_json) {
  const bool latest = replaces_pending(name);
  for (auto& [serial, outbox] : outboxes_) {
    if (latest) {
      // Not at the older one's place: what was made between the two stays before this.
      if (auto it = outbox.latest.find(name); it != outbox.latest.end()) {
        outbox.items.erase(it->second);
        outbox.latest.erase(it);
      }
    }
    push(outbox, Item{0, name, payload_json}, latest);
  }
}

void PageChannel::push(Outbox& outbox, Item item, bool latest) {
  outbox.items.push_back(std::move(item));
  if (latest) outbox.latest.emplace(outbox.items.back().name, std::prev(outbox.items.end()));
  // Never more queued than one hand-over carries, however long the loop is kept busy.
  if (outbox.items.size() >= kMaxItemsPerCall) {
    flush();
    return;
  }
  schedule();
}

void PageChannel::schedule() {
  if (flush_source_ != 0) return;
  const std::int64_t wait_us = std::max(last_flush_us_ + kMinCallIntervalUs, held_until_us_) - g_get_monotonic_time();
  if (wait_us <= 0) {
    flush_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &PageChannel::on_flush, this, nullptr);
  } else {
    flush_source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>((wait_us + 999) / 1000),
                                       &PageChannel::on_flush, this, nullptr);
  }
}

gboolean PageChannel::on_flush(gpointer self) {
  auto* channel = static_cast<PageChannel*>(self);
  channel->flush_source_ = 0;
  channel->flush();
  return G_SOURCE_REMOVE;
}

void PageChannel::flush() {
  if (flush_source_ != 0) g_source_remove(std::exchange(flush_source_, 0));
  const std::int64_t now = g_get_monotonic_time();
  last_flush_us_ = now;
  held_until_us_ = 0;
  bool more = false;
  for (auto& [serial, outbox] : outboxes_) {
    if (outbox.items.empty()) continue;
    // WebKit passes numbers, strings and dictionaries, not arrays: each list goes as a
    // dictionary by index, which the body turns back into an array.
    GVariantBuilder ids;
    GVariantBuilder names;
    GVariantBuilder payloads;
    g_variant_builder_init(&ids, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_init(&names, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_init(&payloads, G_VARIANT_TYPE("a{sv}"));
    std::size_t count = 0;
    std::size_t bytes = 0;
    while (!outbox.items.empty() && count < kMaxItemsPerCall &&
           (count == 0 || bytes + outbox.items.front().payload.size() <= kMaxBytesPerCall)) {
      if (auto it = outbox.latest.find(outbox.items.front().name);
          it != outbox.latest.end() && it->second == outbox.items.begin()) {
        // Held with what follows it, so nothing overtakes it: a newer one may yet replace it.
        auto& sent = outbox.latest_sent_us[it->first];
        if (sent != 0 && now < sent + kLatestIntervalUs) {
          held_until_us_ =
              held_until_us_ == 0 ? sent + kLatestIntervalUs : std::min(held_until_us_, sent + kLatestIntervalUs);
          break;
        }
        sent = now;
        outbox.latest.erase(it);
      }
      Item item = std::move(outbox.items.front());
      outbox.items.pop_front();
      bytes += item.payload.size() + item.name.size();
      const std::string index = std::to_string(count++);
      g_variant_builder_add(&ids, "{sv}", index.c_str(), g_variant_new_double(item.id));
      g_variant_builder_add(&names, "{sv}", index.c_str(), utf8_string(item.name));
      g_variant_builder_add(&payloads, "{sv}", index.c_str(), utf8_string(item.payload));
    }
    more = more || !outbox.items.empty();
    if (count == 0) {
      g_variant_builder_clear(&ids);
      g_variant_builder_clear(&names);
      g_variant_builder_clear(&payloads);
      continue;
    }
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "count", g_variant_new_double(static_cast<double>(count)));
    g_variant_builder_add(&args, "{sv}", "ids", g_variant_builder_end(&ids));
    g_variant_builder_add(&args, "{sv}", "names", g_variant_builder_end(&names));
    g_variant_builder_add(&args, "{sv}", "payloads", g_variant_builder_end(&payloads));
    // No callback: WebKit then makes no result of the call in this process.
    webkit_web_view_call_async_javascript_function(outbox.view, kReceiveBody, -1, g_variant_builder_end(&args), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }
  if (more) schedule();
}

}  // namespace shell::gtk
