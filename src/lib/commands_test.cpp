/*
 * Covers the capture commands against temporary app data directories: error mapping by message
 * words, picker size fitting, editor link checks, path confinement for reveal and manifest reads,
 * manual step refusals, and the one-shot picker capture with its failure records, fault-injected
 * saves and concurrent saves. Each case builds a fresh EngineFixture (or PageFiles on top of it)
 * and scripts the fake screen backend and opener. It then checks the JSON record of the answer,
 * the files on disk and the recorded calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "capture_macos/fake_backend.hpp"
#include "json/writer.hpp"
#include "lib/commands.hpp"
#include "lib/testing/recording_opener.hpp"
#include "platform/png.hpp"
#include "smart_capture/testing/engine_fixture.hpp"
#include "test_tools/temp_dir.hpp"

namespace velotra_desktop_lib {
namespace {

namespace fs = std::filesystem;
namespace cm = capture_macos;
using smart_capture::CaptureTarget;
using smart_capture::testing::EngineFixture;
using testing::RecordingOpener;
using namespace std::string_literals;

// Errors are compared as compact JSON, so the code, the message and the recovery or retryable flag
// are all checked in one comparison.
std::string record(const CaptureCommandError& e) { return json::to_compact(e); }
std::string record(const cloud::CloudError& e) { return json::to_compact(e); }

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before anything reads it.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(CaptureErrorMapping, DecidesByTheWordsOfTheTextInOrder) {
  struct Case {
    std::string message;
    std::string_view code;
    std::string_view recovery;
  } cases[] = {
      {"캡처 실패: capture permission denied", "permission_denied", "open_settings"},
      {"x: Not AUTHORIZED by the user", "permission_denied", "open_settings"},
      {"the window was closed", "target_closed", "choose_again"},
      {"WINDOW id Invalid", "target_closed", "choose_again"},
      {"display closed", "capture_failed", "retry"},
      {"permission lost after the window closed", "permission_denied", "open_settings"},
      {"", "capture_failed", "retry"},
      {"창이 닫혔습니다", "capture_failed", "retry"},
  };
  // The cases show the rules. Permission words win over closed-window words in the same text, and
  // matching ignores case. A closed display is not a closed target. Korean or empty text falls
  // back to retry.
  for (const auto& c : cases) {
    const auto e = map_capture_error(c.message);
    // The message is spliced in raw, which works only because no case text needs JSON escaping.
    EXPECT_EQ(record(e), std::string(R"({"code":")") + std::string(c.code) + R"(","message":")" + c.message +
                             R"(","recovery":")" + std::string(c.recovery) + R"("})")
        << c.message;
  }
  EXPECT_EQ(
      record(file_write_error("No space left on device (os error 28)")),
      R"J({"code":"file_write_failed","message":"PNG를 저장할 수 없습니다: No space left on device (os error 28)","recovery":"retry"})J");
}

TEST(PickerCaptureSize, FitsInto1920By1080WithoutEnlarging) {
  struct Case {
    double w, h;
    std::uint32_t out_w, out_h;
  } cases[] = {{3840, 2160, 1920, 1080}, {1000, 800, 1000, 800}, {4000, 1000, 1920, 480}, {0, 0, 1, 1},
               {1, 100000, 1, 1080},     {1921, 1, 1920, 1},     {2561, 1441, 1919, 1080}};
  // The cases trace picker_capture_size. 2561×1441 scales by 1080/1441 ≈ 0.7495, giving 1919.4
  // rounded to 1919 by 1080. 0×0 is first raised to 1×1.
  for (const auto& c : cases) {
    const auto size = picker_capture_size(c.w, c.h);
    EXPECT_EQ(size.width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(size.height, c.out_h) << c.w << "x" << c.h;
  }
}

TEST(OpenMarqenUrl, OpensOnlyEditorProjectPagesOfTheServiceOrigin) {
  const std::string origin = "https://app.marqen.test";
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {origin + "/projects/p-1/edit", true},
      {origin + "/projects/edit", true},  // the prefix's slash also begins the suffix
      {origin + "/projects/p-1/edit?tab=2", false},
      {origin + "/projects/p-1/edit/", false},
      {"http://app.marqen.test/projects/p-1/edit", false},
      {"https://evil.test/projects/p-1/edit", false},
      {origin + "/Projects/p-1/edit", false},
      {origin + "/projects/", false},
      {"", false},
  };
  // A fresh opener for each case proves that refused links never reach it and that allowed ones
  // reach it exactly once.
  for (const auto& c : cases) {
    RecordingOpener opener;
    auto opened = open_marqen_url(opener, origin, c.url);
    EXPECT_EQ(opened.has_value(), c.allowed) << c.url;
    if (c.allowed) {
      EXPECT_EQ(opener.calls(), std::vector<std::string>{"open " + c.url});
    } else {
      EXPECT_EQ(record(opened.error()),
                R"({"code":"invalid_marqen_url","message":"허용되지 않은 Marqen URL입니다.","retryable":false})");
      EXPECT_TRUE(opener.calls().empty());
    }
  }
  // An opener failure keeps the opener's own text and is marked retryable, unlike the refusal
  // above.
  RecordingOpener broken;
  broken.fail_with("No such file or directory (os error 2)");
  EXPECT_EQ(record(open_marqen_url(broken, origin, origin + "/projects/a/edit").error()),
            R"J({"code":"open_marqen_failed","message":"No such file or directory (os error 2)","retryable":true})J");
}

// Files of the app data directory and one outside it, with links both ways.
struct PageFiles : EngineFixture {
  // Builds a session holding a real asset, a link inside it, a link to an outside file and a
  // captures-level link to an outside directory. It also adds files in capture-spike and in a
  // folder that is not allowed.
  PageFiles() {
    session = captures() / "3f0c7a4e-8d1b-4c2a-9e5f-0a1b2c3d4e5f";
    write_file(session / "assets" / "asset-1.png", "png");
    write_file(root / "capture-spike" / "capture-1.png", "png");
    write_file(outside / "secret.png", "secret");
    write_file(outside / "manifest-v1.json", "{}");
    // This link's own path sits inside the session, yet it must be refused because it points out.
    fs::create_symlink(outside / "secret.png", session / "link-out.png");
    fs::create_symlink(session / "assets" / "asset-1.png", session / "link-in.png");
    fs::create_symlink(outside, captures() / "dir-out");
    write_file(root / "other" / "x.png", "x");
  }
  test_tools::TempDir outside_dir{"velotra-outside"};
  fs::path outside = outside_dir.path();
  fs::path session;
};

TEST(RevealCapture, ShowsOnlyRegularFilesTheAppSaved) {
  PageFiles f;
  const std::string not_found =
      R"({"code":"capture_failed","message":"저장된 캡처 파일을 찾을 수 없습니다.","recovery":"none"})";
  // Each case pairs a page path with the file expected to be revealed, or with nullopt for the
  // shared not-found record.
  struct Case {
    std::string path;
    std::optional<fs::path> revealed;
  } cases[] = {
      {(f.session / "assets" / "asset-1.png").string(), f.session / "assets" / "asset-1.png"},
      {(f.root / "capture-spike" / "capture-1.png").string(), f.root / "capture-spike" / "capture-1.png"},
      {(f.session / "link-in.png").string(), f.session / "assets" / "asset-1.png"},
      {(f.session / "assets" / ".." / "assets" / "asset-1.png").string(), f.session / "assets" / "asset-1.png"},
      {(f.session / "link-out.png").string(), std::nullopt},
      {(f.captures() / "dir-out" / "secret.png").string(), std::nullopt},
      {(f.outside / "secret.png").string(), std::nullopt},
      {(f.root / "other" / "x.png").string(), std::nullopt},
      {(f.session / "assets").string(), std::nullopt},
      {(f.session / "missing.png").string(), std::nullopt},
      {"", std::nullopt},
      // Cut at the NUL, these would name the saved asset.
      {(f.session / "assets" / "asset-1.png").string() + "\0.txt"s, std::nullopt},
      {(f.session / "assets" / "asset-1.png").string() + "\0/../../../etc/passwd"s, std::nullopt},
  };
  // Revealed paths are compared with the canonical target, so links and dot components must be
  // resolved before the opener sees them.
  for (const auto& c : cases) {
    RecordingOpener opener;
    auto shown = reveal_capture(*f.app, opener, c.path);
    if (c.revealed) {
      ASSERT_TRUE(shown) << c.path;
      EXPECT_EQ(opener.calls(), std::vector<std::string>{"reveal " + fs::canonical(*c.revealed).string()});
    } else {
      ASSERT_FALSE(shown) << c.path;
      // Every refusal gives the same record: outside paths, directories, missing files and
      // NUL-bearing paths are indistinguishable.
      EXPECT_EQ(record(shown.error()), not_found) << c.path;
      EXPECT_TRUE(opener.calls().empty());
    }
  }
  RecordingOpener broken;
  broken.fail_with("No such file or directory (os error 2)");
  EXPECT_EQ(
      record(reveal_capture(*f.app, broken, (f.session / "assets" / "asset-1.png").string()).error()),
      R"J({"code":"capture_failed","message":"Finder를 열 수 없습니다: No such file or directory (os error 2)","recovery":"retry"})J");
}

TEST(ReadCaptureManifest, AnswersAnyOneJsonValueOfASessionDirectory) {
  PageFiles f;
  const auto manifest = f.session / "manifest-v1.json";
  struct Case {
    std::string text;
    std::string answer;  // the value, or the error message
    bool ok;
  } cases[] = {
      {"null", "null", true},
      {" \n{\"b\":1,\"a\":[1.0,2,\"한\"],\"b\":3}\n", R"({"a":[1.0,2,"한"],"b":3})", true},
      {"{\"x\":1} {\"y\":2}",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 9", false},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0",
       false},
      {"\xEF\xBB\xBFnull", "expected value at line 1 column 1", false},
  };
  // Each case rewrites the same manifest. A BOM-prefixed file is refused by the parser, and two
  // top-level values are a syntax error rather than a read of the first.
  for (const auto& c : cases) {
    write_file(manifest, c.text);
    auto read = read_capture_manifest(*f.app, f.session.string());
    if (c.ok) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, c.answer);
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(record(read.error()), record(cloud::CloudError{"local_io_failed", c.answer, true})) << c.text;
    }
  }
  // The expected text for any unreadable or refused directory is the system's no-such-file text.
  const cloud::CloudError missing{"local_io_failed", "No such file or directory (os error 2)", true};
  // A manifest past the cap is refused unread (sparse: no disk is spent on it).
  fs::resize_file(manifest, smart_capture::kMaxManifestBytes + 1);
  EXPECT_EQ(record(read_capture_manifest(*f.app, f.session.string()).error()),
            record(cloud::CloudError{"local_io_failed", "manifest-v1.json is larger than 64 MiB", true}));
  write_file(manifest, "null");
  // Cut at the NUL, these would name the session directory.
  for (const std::string& dir : {f.session.string() + "\0"s, f.session.string() + "\0/x"s}) {
    auto read = read_capture_manifest(*f.app, dir);
    // The streamed *read is evaluated only when the assertion fails, that is, only when read holds
    // a value.
    ASSERT_FALSE(read) << *read;
    EXPECT_EQ(read.error(), missing);
  }
  fs::remove(manifest);
  EXPECT_EQ(read_capture_manifest(*f.app, f.session.string()).error(), missing);
  // Directories the page may not read behave as ones without a manifest.
  for (const fs::path& dir : {f.outside, f.captures() / "dir-out", f.captures(), f.root}) {
    // f.captures() and f.root themselves are refused, because confinement needs a path strictly
    // below the captures folder.
    EXPECT_EQ(read_capture_manifest(*f.app, dir.string()).error(), missing) << dir;
  }
  // A manifest that is a link is refused by the read even though its directory passed confinement;
  // the answer is the system's link error text.
  fs::create_symlink(f.outside / "manifest-v1.json", manifest);
  EXPECT_EQ(read_capture_manifest(*f.app, f.session.string()).error().message,
            "Too many levels of symbolic links (os error 40)");
}

TEST(CreateManualStep, AnswersTheEngineRefusalsUnchanged) {
  EngineFixture f;
  EXPECT_EQ(create_manual_step(f.manager).error(),
            smart_capture::SmartCaptureFailure::invalid_state("활성 세션이 없습니다."));
  // With a window selected but not recording, the manager's own refusal text comes back unchanged.
  ASSERT_TRUE(f.select_window());
  EXPECT_EQ(create_manual_step(f.manager).error().message, "녹화 중일 때만 수동 Step을 만들 수 있습니다.");
}

// ---- One-shot picker capture ---------------------------------------------------------------

WallClockMs fixed_clock(std::uint64_t ms) {
  // Every call answers the same millisecond, which lets the concurrency case force a shared file
  // name.
  return [ms]() -> base::Result<std::uint64_t, std::string> { return ms; };
}

TEST(CaptureWithPicker, SavesOneFittedPngNamedByTheMillisecond) {
  struct Case {
    CaptureTarget target;
    cm::PickerResult picked;
    std::uint32_t w, h;
  } cases[] = {
      {CaptureTarget::Display, cm::fake::picked_display(1, {0, 0, 1920, 1080}, 2.0F), 1920, 1080},
      {CaptureTarget::Window, cm::fake::picked_window(7, 42, {10, 10, 1000, 800}), 1000, 800},
      {CaptureTarget::Window, cm::fake::picked_window(7, 42, {0, 0, 4000, 1000}), 1920, 480},
      {CaptureTarget::Window, cm::fake::picked_window(7, 42, {0, 0, 0, 0}), 1, 1},
  };
  // Incremented before each case, so each save uses its own millisecond name, starting at
  // 1765800000001.
  std::uint64_t ms = 1765800000000;
  for (const auto& c : cases) {
    EngineFixture f;
    f.backend.screen->queue_picker_outcome(c.picked);
    auto artifact = capture_with_picker(*f.app, c.target, fixed_clock(++ms));
    ASSERT_TRUE(artifact) << record(artifact.error());
    const fs::path expected = f.root / "capture-spike" / ("capture-" + std::to_string(ms) + ".png");
    const bool window = c.target == CaptureTarget::Window;
    EXPECT_EQ(json::to_compact(*artifact), std::string(R"({"target":")") + (window ? "window" : "display") +
                                               R"(","path":")" + expected.string() + R"(","sourceLabel":")" +
                                               (window ? "선택한 창" : "선택한 디스플레이") + R"(","width":)" +
                                               std::to_string(c.w) + R"(,"height":)" + std::to_string(c.h) +
                                               R"(,"capturedAtMs":)" + std::to_string(ms) + "}");
    std::ifstream in(expected, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto image = platform::decode_png(bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.w);
    EXPECT_EQ(image->height, c.h);
    // No temporary file is left beside the final one after a successful save.
    EXPECT_FALSE(fs::exists(expected.string() + ".tmp"));

    const auto configs = f.backend.screen->picker_configurations();
    ASSERT_EQ(configs.size(), 1U);
    EXPECT_EQ(configs[0].allowed_modes,
              std::vector<cm::PickerMode>{window ? cm::PickerMode::SingleWindow : cm::PickerMode::SingleDisplay});
    // The app's own identifier is excluded from the picker, and the picked content cannot be
    // changed afterwards.
    EXPECT_EQ(configs[0].excluded_bundle_ids, std::vector<std::string>{"app.velotra.desktop"});
    EXPECT_FALSE(configs[0].allows_changing_selected_content);
    const auto shots = f.backend.screen->screenshot_calls();
    ASSERT_EQ(shots.size(), 1U);
    // The screenshot configuration is the fitted size with the flags capture_with_picker sets.
    EXPECT_EQ(shots[0].config, (cm::StreamConfiguration{c.w, c.h, false, true, true, false}));
    // The bytes reach the disk before the name does, and no session is touched.
    const auto trace = f.faulty->trace_lines();
    const auto sync = std::find(trace.begin(), trace.end(), "sync " + expected.string() + ".tmp");
    const auto rename =
        std::find(trace.begin(), trace.end(), "rename " + expected.string() + ".tmp -> " + expected.string());
    // If the sync line is missing, its iterator is end, which cannot lie below a found rename, so
    // a missing sync also fails.
    EXPECT_LT(sync, rename);
    EXPECT_NE(rename, trace.end());
    // The one-shot save must create no captures folder and report no engine status.
    EXPECT_FALSE(fs::exists(f.captures()));
    EXPECT_TRUE(f.recorder->statuses().empty());
  }
}

TEST(CaptureWithPicker, FailsWithItsRecordAndWritesNothing) {
  struct Case {
    std::string name;
    CaptureTarget target;
    std::function<void(EngineFixture&)> script;
    std::string record;
  } cases[] = {
      {"cancelled", CaptureTarget::Window,
       [](EngineFixture& f) { f.backend.screen->queue_picker_outcome(cm::PickerCancelled{}); },
       R"({"code":"picker_cancelled","message":"캡처 대상 선택을 취소했습니다.","recovery":"choose_again"})"},
      {"picker error", CaptureTarget::Window,
       [](EngineFixture& f) {
         f.backend.screen->queue_picker_outcome(cm::PickerFailure{"Permission denied by the user"});
       },
       R"({"code":"permission_denied","message":"캡처 대상을 선택하지 못했습니다: Permission denied by the user","recovery":"open_settings"})"},
      {"other kind", CaptureTarget::Display,
       [](EngineFixture& f) {
         // A window picked for a display request.
         f.backend.screen->queue_picker_outcome(cm::fake::picked_window(7, 42, {0, 0, 100, 100}));
       },
       R"({"code":"invalid_target","message":"요청한 유형과 다른 캡처 대상이 선택되었습니다.","recovery":"choose_again"})"},
      {"capture failed", CaptureTarget::Window,
       [](EngineFixture& f) {
         f.backend.screen->queue_picker_outcome(cm::fake::picked_window(7, 42, {0, 0, 100, 100}));
         // The picker succeeds but the screenshot fails; the closed-window words in its text make
         // it target_closed.
         f.backend.screen->queue_screenshot(base::fail(std::string("the window is closed")));
       },
       R"({"code":"target_closed","message":"선택한 대상을 캡처할 수 없습니다: the window is closed","recovery":"choose_again"})"},
  };
  for (const auto& c : cases) {
    EngineFixture f;
    c.script(f);
    auto artifact = capture_with_picker(*f.app, c.target, fixed_clock(5));
    ASSERT_FALSE(artifact) << c.name;
    EXPECT_EQ(record(artifact.error()), c.record) << c.name;
    // Each case fails before anything is written, so the capture-spike folder must not even exist.
    EXPECT_FALSE(fs::exists(f.root / "capture-spike")) << c.name;
  }
}

TEST(CaptureWithPicker, ClockDataDirectoryAndDiskFailures) {
  {
    EngineFixture f;
    f.backend.screen->queue_picker_outcome(cm::fake::picked_display(1, {0, 0, 100, 100}));
    auto failed = capture_with_picker(*f.app, CaptureTarget::Display, []() -> base::Result<std::uint64_t, std::string> {
      // The clock's own text is appended, and the recovery is none.
      return base::fail(std::string("before the epoch"));
    });
    EXPECT_EQ(
        record(failed.error()),
        R"({"code":"capture_failed","message":"시스템 시간을 읽을 수 없습니다: before the epoch","recovery":"none"})");
  }
  {
    EngineFixture f;
    // A copy of the fixture's context with only app_data_dir replaced, so the picker and files
    // stay the same.
    auto ctx = std::make_shared<smart_capture::EngineContext>(*f.app);
    ctx->app_data_dir = []() -> base::Result<fs::path, std::string> { return base::fail(std::string("no home")); };
    f.backend.screen->queue_picker_outcome(cm::fake::picked_display(1, {0, 0, 100, 100}));
    EXPECT_EQ(
        record(capture_with_picker(*ctx, CaptureTarget::Display, fixed_clock(5)).error()),
        R"({"code":"file_write_failed","message":"캡처 저장 경로를 만들 수 없습니다: no home","recovery":"none"})");
  }
  // Every file operation of the save, failed in turn: the record is the same and the final
  // name never holds a partial file.
  EngineFixture probe;
  probe.backend.screen->queue_picker_outcome(cm::fake::picked_display(1, {0, 0, 64, 48}));
  // A clean run counts the file operations of one save. Each run below then fails exactly one of
  // them, k from 1 to that count.
  ASSERT_TRUE(capture_with_picker(*probe.app, CaptureTarget::Display, fixed_clock(5)));
  const std::uint64_t operations = probe.faulty->operation_count();
  for (std::uint64_t k = 1; k <= operations; ++k) {
    EngineFixture f;
    // ENOSPC makes the k-th operation fail with the no-space text the record must carry.
    f.faulty->fail_at(k, ENOSPC);
    f.backend.screen->queue_picker_outcome(cm::fake::picked_display(1, {0, 0, 64, 48}));
    auto saved = capture_with_picker(*f.app, CaptureTarget::Display, fixed_clock(5));
    const fs::path final_path = f.root / "capture-spike" / "capture-5.png";
    const bool renamed = fs::exists(final_path);
    // A fault that still ends in success is allowed here; only failures are checked for the
    // record.
    if (!saved) {
      EXPECT_EQ(
          record(saved.error()),
          R"J({"code":"file_write_failed","message":"PNG를 저장할 수 없습니다: No space left on device (os error 28)","recovery":"retry"})J")
          << k;
    }
    // Whatever happened, the final name never holds a partial file: if it exists, it decodes.
    if (renamed) {
      std::ifstream in(final_path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(platform::decode_png(bytes)) << k;
    }
  }
}

TEST(CaptureWithPicker, TwoCapturesInOneMillisecondLeaveOneWholeFile) {
  EngineFixture f;
  f.backend.screen->queue_picker_outcome(cm::fake::picked_display(1, {0, 0, 320, 200}));
  f.backend.screen->queue_picker_outcome(cm::fake::picked_display(2, {0, 0, 300, 100}));
  std::optional<base::Result<CaptureArtifact, CaptureCommandError>> a, b;
  // Both threads read millisecond 9, so they race for capture-9.png; the static write lock keeps
  // their writes from interleaving.
  std::thread first([&] { a = capture_with_picker(*f.app, CaptureTarget::Display, fixed_clock(9)); });
  std::thread second([&] { b = capture_with_picker(*f.app, CaptureTarget::Display, fixed_clock(9)); });
  first.join();
  second.join();
  // Which thread got which picker answer is a race; both succeed with the same name.
  ASSERT_TRUE(*a && *b);
  // Both answers carry the same path, since the name depends only on the clock.
  EXPECT_EQ((*a)->path, (*b)->path);
  std::ifstream in((*a)->path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto image = platform::decode_png(bytes);
  ASSERT_TRUE(image);
  // The surviving file is one of the two whole images, never a mix of both.
  EXPECT_TRUE((image->width == 320 && image->height == 200) || (image->width == 300 && image->height == 100));
  // Exactly one entry remains: no temporary file is left over from the losing write.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.root / "capture-spike"), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace velotra_desktop_lib
