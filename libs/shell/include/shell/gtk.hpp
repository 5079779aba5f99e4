#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace shell {

// The GTK 3 + WebKitGTK 4.1 backend. The page is served from the context's assets under the
// app origin with the policy as a response header, compressed assets decoded per request;
// commands and events follow the page's bridge contract (ui/src/bridge.ts). Navigation
// elsewhere, new windows and dropped files opening are refused. Single instance on the
// session bus: a second launch hands its URLs to the first and answers 0. "--automation" lets
// WebKit's automation drive the main view. The status item is a StatusNotifierItem with a
// dbusmenu menu.
std::shared_ptr<Backend> make_gtk_backend();

}  // namespace shell
