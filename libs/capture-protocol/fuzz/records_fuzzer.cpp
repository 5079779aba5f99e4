/*
 * Parses arbitrary bytes as JSON and runs every record reader of the domain and protocol libraries
 * on the same root. Each accepted record must round-trip: write it compactly, parse that text,
 * read it back to an equal record, and write it again to identical text. Any broken round trip
 * aborts, so the fuzzer reports it as a crash.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture_domain/values.hpp"
#include "capture_protocol/manifest.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

// Whatever a reader accepts must write back to a text that reads to the same record and
// writes to the same text again: recovery re-encodes every record it reads.
template <typename Reader>
void check(const json::Value& root, Reader reader) {
  auto first = reader(root);
  if (!first) {
    (void)first.error().display();
    return;
  }
  const std::string text = json::to_compact(*first);
  auto doc = json::parse(text);
  // Text the writer itself produced has to parse.
  if (!doc) std::abort();
  auto second = reader(doc->root());
  // Reading the writer's own output must succeed and give back the first record.
  if (!second || !(*second == *first)) std::abort();
  // A second write that differed would mean the encoded text drifts each time recovery re-encodes
  // it.
  if (json::to_compact(*second) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(text);
  // Input that is not JSON never reaches a reader.
  if (!doc) return 0;
  const json::Value root = doc->root();
  namespace cp = capture_protocol;
  namespace cd = capture_domain;
  // Most readers will reject a given root; only those that accept it go on to the round trip.
  check(root, cd::read_pixel_size);
  check(root, cd::read_source_bounds_points);
  check(root, cd::read_canvas_transform);
  check(root, cd::read_target_kind);
  check(root, cd::read_platform);
  check(root, cp::read_native_producer);
  check(root, cp::read_native_capture_metadata);
  check(root, cp::read_native_asset);
  check(root, cp::read_native_step_type);
  check(root, cp::read_native_rect);
  check(root, cp::read_native_trigger);
  check(root, cp::read_native_step);
  check(root, cp::read_native_source);
  check(root, cp::read_native_canvas);
  return 0;
}
