#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace test_tools {

// The golden file at `relative` below the source tree, for the test to compare `actual` with.
// VELOTRA_UPDATE_GOLDEN=1 first rewrites it with `actual` (review the diff). The source tree is
// VELOTRA_SOURCE_DIR, which CTest sets; run without it, or with a file that cannot be read or
// written, the test fails saying so, and `actual` is answered so that no second difference
// hides the reason.
inline std::string golden(const std::string& relative, const std::string& actual) {
  const char* root = std::getenv("VELOTRA_SOURCE_DIR");
  if (root == nullptr || *root == '\0') {
    ADD_FAILURE() << "golden " << relative
                  << ": VELOTRA_SOURCE_DIR is not set; run the test through CTest or set it to the source tree";
    return actual;
  }
  const std::filesystem::path path = std::filesystem::path(root) / relative;
  if (std::getenv("VELOTRA_UPDATE_GOLDEN") != nullptr) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << actual;
    out.close();
    if (!out) ADD_FAILURE() << "golden " << path << ": cannot be written";
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "golden " << path << ": cannot be read";
    return actual;
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace test_tools
