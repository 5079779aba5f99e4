// The generator as the build's check of the page: a build of the expected shape becomes a
// table, every other shape stops the build with a message naming what is wrong.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "test_tools/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using test_tools::slurp;
using test_tools::spit;

// Each test gets a fresh temporary directory holding a page of the accepted shape, which it may
// change before running the generator binary.
class PageTableGen : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing first lets SetUp run again within one test, as RefusesAPageOfAnotherShape does for
    // each case.
    fs::remove_all(dir_);
    fs::create_directories(dist() / "assets");
    // index.html refers to its script and style with the exact attribute text check_page looks
    // for.
    spit(dist() / "index.html", R"(<html lang="ko"><script type="module" src="/assets/index-a1.js"></script>)"
                                R"(<link rel="stylesheet" href="/assets/style-b2.css"></html>)");
    spit(dist() / "assets/index-a1.js", "console.log(1);");
    spit(dist() / "assets/style-b2.css", "body{}");
    // 127 fonts, the count the generator requires; only their names matter, since their content is
    // never looked at.
    for (int i = 0; i < 127; ++i) spit(dist() / "assets" / ("font-" + std::to_string(i) + ".woff2"), "wOF2");
  }
  void TearDown() override { fs::remove_all(dir_); }

  [[nodiscard]] fs::path dist() const { return dir_ / "dist"; }
  [[nodiscard]] fs::path blob() const { return dir_ / "table.br"; }
  [[nodiscard]] fs::path source() const { return dir_ / "table.cpp"; }

  // The exit status; what it wrote to stderr goes to `error`.
  int generate(std::string& error) const {
    const fs::path err = dir_ / "stderr";
    // PAGE_TABLE_GEN is a string literal joined at compile time; every path is single-quoted for
    // the shell, and stderr goes to a file that is read back.
    const std::string command = "'" PAGE_TABLE_GEN "' '" + dist().string() + "' '" + blob().string() + "' '" +
                                source().string() + "' 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    error = slurp(err);
    // A child killed by a signal gives -1, which no test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test_tools::TempDir temp_{"page-table-gen"};
  // Declared after temp_, so temp_ already exists when this is initialised from it.
  fs::path dir_ = temp_.path();
};

TEST_F(PageTableGen, TablesThePageAndLeavesAnUnchangedTableAlone) {
  std::string error;
  ASSERT_EQ(generate(error), 0) << error;
  const std::string table = slurp(source());
  // font-126 is the last of the fonts, which are numbered from 0.
  for (const char* path :
       {"\"/index.html\"", "\"/assets/index-a1.js\"", "\"/assets/style-b2.css\"", "\"/assets/font-126.woff2\""}) {
    EXPECT_NE(table.find(path), std::string::npos) << path;
  }
  // A second run on the same page must leave both outputs untouched, which their write times show.
  const auto blob_time = fs::last_write_time(blob());
  const auto source_time = fs::last_write_time(source());
  ASSERT_EQ(generate(error), 0) << error;
  EXPECT_EQ(fs::last_write_time(blob()), blob_time);
  EXPECT_EQ(fs::last_write_time(source()), source_time);
}

TEST_F(PageTableGen, RefusesAPageOfAnotherShape) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string message;
  };
  // Each case makes one change to the valid page and names the part of the message it must cause.
  const Case cases[] = {
      {"a file of another kind", [](const fs::path& d) { spit(d / "assets/logo.png", ""); }, "unexpected file"},
      {"a file beside index.html", [](const fs::path& d) { spit(d / "index-a1.js", ""); }, "unexpected file"},
      {"a nested asset",
       [](const fs::path& d) {
         // The subdirectory puts the file two levels below /assets/, which kind_of refuses
         // whatever its suffix.
         fs::create_directory(d / "assets/x");
         spit(d / "assets/x/f.woff2", "");
       },
       "unexpected file"},
      {"a name the table cannot hold", [](const fs::path& d) { spit(d / "assets/a\"b.js", ""); }, "unexpected file"},
      {"a second script", [](const fs::path& d) { spit(d / "assets/chunk-c3.js", ""); }, "2 /assets/*.js"},
      {"no stylesheet", [](const fs::path& d) { fs::remove(d / "assets/style-b2.css"); }, "0 /assets/*.css"},
      {"no index.html", [](const fs::path& d) { fs::remove(d / "index.html"); }, "0 /index.html"},
      {"a font missing", [](const fs::path& d) { fs::remove(d / "assets/font-0.woff2"); }, "126 fonts"},
      {"a font too many", [](const fs::path& d) { spit(d / "assets/font-127.woff2", ""); }, "128 fonts"},
      {"index.html without its script",
       [](const fs::path& d) { spit(d / "index.html", R"(href="/assets/style-b2.css")"); },
       R"(does not load src="/assets/index-a1.js")"},
      {"index.html without its stylesheet",
       [](const fs::path& d) { spit(d / "index.html", R"(src="/assets/index-a1.js")"); },
       R"(does not load href="/assets/style-b2.css")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds the page from scratch so no earlier case's change carries over.
    TearDown();
    SetUp();
    c.change(dist());
    std::string error;
    // Every refusal goes through fail, which exits with status 1.
    EXPECT_EQ(generate(error), 1);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The checks run before any output is written, so no table may appear.
    EXPECT_FALSE(fs::exists(source()));
  }
}

}  // namespace
