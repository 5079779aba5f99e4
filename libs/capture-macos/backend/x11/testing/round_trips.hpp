#pragma once

#include <cstdint>

// How many times this process waited on an X server: every reply awaited (or found by polling)
// after more was written to its connection than at the last such wait. Replies to requests sent
// together come back in one turn, so a batch of them counts once and each Xlib call that waits
// for its reply counts once. Counted by taking XCB's reply functions over, through which Xlib
// and the generated XCB calls wait, in the program that links this file.
namespace capture_macos::x11::round_trips {

std::uint64_t total();

}  // namespace capture_macos::x11::round_trips
