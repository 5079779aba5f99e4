#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velotra_desktop_lib::telemetry {

enum class LifecycleEvent : std::uint8_t { ProcessStarted = 0, AppReady = 1, QuitBlocked = 2 };

std::string_view text(LifecycleEvent event);

// Writes the event's line to the system journal at the info level, under the application
// identifier with the category "Lifecycle". Any thread; never fails (no journal: nothing).
void emit(LifecycleEvent event);

// Where the lines go: $VELOTRA_JOURNAL_SOCKET when set, else journald's native socket.
std::string journal_socket_path();

// One journal entry in the native protocol: MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and
// CATEGORY fields, NUL characters removed from every value.
std::string journal_entry(std::string_view identifier, std::string_view category, std::string_view message);

}  // namespace velotra_desktop_lib::telemetry
