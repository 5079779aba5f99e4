// The embedded page table as this build linked it: the files the page needs, each decoding to
// its stated size, and an index.html that loads the script and stylesheet of the table.
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "page/page_assets.hpp"

namespace velotra_desktop_lib::page {
namespace {

std::string decode(const shell::EmbeddedAsset& asset) {
  std::string out(asset.decoded_size, '\0');
  std::size_t size = out.size();
  const bool decoded =
      BrotliDecoderDecompress(asset.content.size(), reinterpret_cast<const std::uint8_t*>(asset.content.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_DECODER_RESULT_SUCCESS;
  EXPECT_TRUE(decoded) << asset.path;
  EXPECT_EQ(size, asset.decoded_size) << asset.path;
  return out;
}

std::string kind_of(std::string_view path) {
  if (path == "/index.html") return "html";
  if (!path.starts_with("/assets/") || path.find('/', 8) != std::string_view::npos) return "other";
  for (const std::string_view ext : {".js", ".css", ".woff2"}) {
    if (path.ends_with(ext)) return std::string(ext.substr(1));
  }
  return "other";
}

TEST(PageAssets, HoldsTheFilesOfThePage) {
  std::map<std::string, int> kinds;
  std::set<std::string_view> paths;
  for (const auto& asset : page_assets()) {
    ++kinds[kind_of(asset.path)];
    EXPECT_TRUE(paths.insert(asset.path).second) << asset.path << " twice";
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"html", 1}, {"js", 1}, {"css", 1}, {"woff2", 127}}));
}

TEST(PageAssets, EveryFileDecodesToItsSize) {
  // A table whose offsets or sizes were off would cut one file into its neighbour.
  const std::map<std::string, std::string_view> leads = {{"html", "<!doctype html>"}, {"woff2", "wOF2"}};
  for (const auto& asset : page_assets()) {
    ASSERT_EQ(asset.encoding, shell::AssetEncoding::Brotli) << asset.path;
    const std::string text = decode(asset);
    if (auto lead = leads.find(kind_of(asset.path)); lead != leads.end()) {
      EXPECT_TRUE(text.starts_with(lead->second)) << asset.path;
    }
  }
}

TEST(PageAssets, IndexLoadsTheScriptAndStylesheetOfTheTable) {
  std::string html;
  std::string script;
  std::string style;
  for (const auto& asset : page_assets()) {
    const std::string kind = kind_of(asset.path);
    if (kind == "html") html = decode(asset);
    if (kind == "js") script = asset.path;
    if (kind == "css") style = asset.path;
  }
  EXPECT_NE(html.find("src=\"" + script + "\""), std::string::npos) << html;
  EXPECT_NE(html.find("href=\"" + style + "\""), std::string::npos) << html;
  EXPECT_NE(html.find("<html lang=\"ko\""), std::string::npos) << html;
}

}  // namespace
}  // namespace velotra_desktop_lib::page
