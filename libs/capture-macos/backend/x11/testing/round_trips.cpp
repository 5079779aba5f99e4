/*
 * Counts this process's round trips to the X server. It defines XCB's four reply-waiting functions
 * itself and forwards each to the next definition found through dlsym. A wait counts only when its
 * connection has written bytes since its last counted wait, so the replies to one batch of
 * requests count once. total() reads the running count.
 */
#include "round_trips.hpp"

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <mutex>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace capture_macos::x11::round_trips {
namespace {

std::atomic<std::uint64_t> g_total{0};
std::mutex g_mutex;
// Bytes written on each connection at its last counted wait; a new connection starts at 0.
std::map<const xcb_connection_t*, std::uint64_t> g_written;  // at each connection's last counted turn

void waited(xcb_connection_t* c) {
  const std::uint64_t written = xcb_total_written(c);
  const std::lock_guard lock(g_mutex);
  auto& last = g_written[c];
  // Example: after 64 bytes are flushed, two replies are awaited. Both see 64 written, so only the
  // first adds one.
  if (written == last) return;
  last = written;
  g_total.fetch_add(1);
}

template <typename F>
F next(const char* name) {
  // RTLD_NEXT skips this object's own definition, so the call does not recurse into itself.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

}  // namespace

std::uint64_t total() { return g_total.load(); }

}  // namespace capture_macos::x11::round_trips

using capture_macos::x11::round_trips::next;
using capture_macos::x11::round_trips::waited;

extern "C" {

// NOLINTBEGIN(readability-identifier-naming): XCB's own names
void* xcb_wait_for_reply(xcb_connection_t* c, unsigned int request, xcb_generic_error_t** e) {
  // Looked up once, on the first call.
  static const auto real = next<void* (*)(xcb_connection_t*, unsigned int, xcb_generic_error_t**)>(__func__);
  void* reply = real(c, request, e);
  waited(c);
  return reply;
}

void* xcb_wait_for_reply64(xcb_connection_t* c, uint64_t request, xcb_generic_error_t** e) {
  static const auto real = next<void* (*)(xcb_connection_t*, uint64_t, xcb_generic_error_t**)>(__func__);
  void* reply = real(c, request, e);
  waited(c);
  return reply;
}

int xcb_poll_for_reply(xcb_connection_t* c, unsigned int request, void** reply, xcb_generic_error_t** e) {
  static const auto real = next<int (*)(xcb_connection_t*, unsigned int, void**, xcb_generic_error_t**)>(__func__);
  const int answered = real(c, request, reply, e);
  // Zero means no reply has come yet, so nothing was waited for.
  if (answered != 0) waited(c);
  return answered;
}

int xcb_poll_for_reply64(xcb_connection_t* c, uint64_t request, void** reply, xcb_generic_error_t** e) {
  static const auto real = next<int (*)(xcb_connection_t*, uint64_t, void**, xcb_generic_error_t**)>(__func__);
  const int answered = real(c, request, reply, e);
  if (answered != 0) waited(c);
  return answered;
}
// NOLINTEND(readability-identifier-naming)

}  // extern "C"
