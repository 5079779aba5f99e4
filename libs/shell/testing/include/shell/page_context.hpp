#pragma once

#include <string>

#include "shell/shell.hpp"

namespace shell::testing {

// The context of a test's own page: `name` its product's and its window's title, `identifier`
// its application id, apart from every other program's (one instance of an id runs on a bus),
// nothing but the page's own sources allowed. The test adds the assets.
inline Context page_context(const std::string& name, const std::string& identifier) {
  Context context;
  context.config.product_name = name;
  context.config.identifier = identifier;
  context.config.window.title = name;
  context.config.csp = "default-src 'self'";
  return context;
}

}  // namespace shell::testing
