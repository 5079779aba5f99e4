#pragma once

// The page's named commands, each routed to its handler on the thread it may wait on.
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace velotra_desktop_lib {

// Routes the page's named commands; false for a name it does not know.
bool dispatch_command(const shell::App& app, shell::Invoke& call);
// The names dispatch_command answers, sorted.
std::vector<std::string_view> routed_commands();

}  // namespace velotra_desktop_lib
