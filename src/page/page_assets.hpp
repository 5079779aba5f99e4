#pragma once

#include <span>

#include "shell/shell.hpp"

namespace velotra_desktop_lib::page {

// The page (ui/) as this build made it: its files by their site paths, Brotli-compressed; none
// in a program that links velotra_no_page in place of velotra_page.
std::span<const shell::EmbeddedAsset> page_assets();

}  // namespace velotra_desktop_lib::page
