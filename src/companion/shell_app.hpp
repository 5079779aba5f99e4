#pragma once

#include <memory>

#include "companion/manager.hpp"
#include "shell/shell.hpp"

namespace velotra_desktop_lib::smart_capture {
class SmartCaptureManager;
}

namespace velotra_desktop_lib::companion {

// The running app as the companion sees it: events through the shell, events into the
// desktop engine.
AppHandle shell_companion_app(const shell::App& app, std::shared_ptr<smart_capture::SmartCaptureManager> capture);

}  // namespace velotra_desktop_lib::companion
