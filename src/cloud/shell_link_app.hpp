#pragma once

#include <memory>

#include "cloud/manager.hpp"
#include "shell/shell.hpp"

namespace task_runtime {
class TaskRuntime;
}

namespace velotra_desktop_lib::cloud {

// The running app as the link sees it: events and the main window through the shell, tasks
// on the shared runtime.
AppHandle shell_link_app(shell::App app, std::shared_ptr<task_runtime::TaskRuntime> runtime);

}  // namespace velotra_desktop_lib::cloud
