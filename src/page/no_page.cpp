#include "page/page_assets.hpp"

namespace velotra_desktop_lib::page {

// No page: the programs on the fake shell, which serves none, build without the page's bundler.
std::span<const shell::EmbeddedAsset> page_assets() { return {}; }

}  // namespace velotra_desktop_lib::page
