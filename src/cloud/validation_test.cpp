/*
 * Tests validate_upload_directory and read_verified_asset against a real temporary capture tree.
 * Each test builds a fresh Session: a captures root holding one finished session directory with
 * two asset files, a manifest listing them, and upload commands that agree with it. Every case
 * therefore starts from a passing request and changes one thing. The failure table fixes each
 * check's error code, message and retry flag, and the passing table shows which links, lengths,
 * repeats and empty lists the checks allow. The last test shows the send path hashing the file
 * again after validation.
 */
#include "cloud/validation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "capture_protocol/session.hpp"
#include "json/writer.hpp"
#include "platform/file_system.hpp"
#include "test_tools/temp_dir.hpp"

namespace velotra_desktop_lib::cloud {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "one" and of "two".
constexpr std::string_view kOneHash = "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed";
constexpr std::string_view kTwoHash = "3fc4ccfe745870e2c0d99f71f30ff0656c8dedd41cc1d7d3d376b0dbe685e2f3";

// Fields are built in declaration order, so `captures` and `dir` can derive from `temp`;
// reordering them would read an unbuilt member.
struct Session {
  test_tools::TempDir temp{"velotra-upload-check"};
  fs::path captures = temp / "captures";
  fs::path dir = captures / "s1";
  CloudUploadCommands commands;

  // The fixture must pass as built: both asset files hash to the constants above, the manifest's
  // ids, paths and hashes equal the commands', and steps s1 and s2 appear on both sides.
  Session() {
    fs::create_directories(dir / "assets");
    test_tools::spit(dir / "assets/a1.png", "one");
    test_tools::spit(dir / "assets/a2.png", "two");
    write_manifest(manifest("assets/a2.png"));
    commands.project_id = "p1";
    commands.project.text = R"({"id":"p1","title":"x"})";
    commands.assets = {asset("a1", "assets/a1.png", "a1.png", kOneHash),
                       asset("a2", "assets/a2.png", "a2.png", kTwoHash)};
    commands.steps = {{"s1", {}}, {"s2", {}}};
  }
  void write_manifest(std::string_view text) const { test_tools::spit(dir / "manifest-v1.json", text); }
  // The session's manifest, its second asset's file at `second_path`.
  static std::string manifest(std::string_view second_path) {
    // Only the second asset's path is a parameter, so a case can move that asset in the manifest
    // and the command together and reach the path check instead of failing on a metadata mismatch.
    return std::string(R"({"projectId":"p1","assets":[{"id":"a1","filePath":"assets/a1.png","sha256":")") +
           std::string(kOneHash) + R"("},{"id":"a2","filePath":")" + std::string(second_path) + R"(","sha256":")" +
           std::string(kTwoHash) + R"("}],"steps":[{"id":"s1"},{"id":"s2"}]})";
  }
  static CloudAssetCommand asset(std::string id, std::string path, std::string name, std::string_view hash) {
    CloudAssetCommand a;
    a.asset_id = std::move(id);
    a.file_path = std::move(path);
    a.file_name = std::move(name);
    a.sha256 = std::string(hash);
    return a;
  }
  // Passes the path as text, the way a request carries it, to a real file system, so links and
  // ".." are resolved by the operating system.
  base::Result<ValidatedUpload, CloudError> validate(const fs::path& directory) {
    platform::LinuxFileSystem files;
    return validate_upload_directory(files, captures, directory.string(), commands);
  }
};

TEST(UploadValidationTest, AFinishedSessionPassesWithItsCanonicalPaths) {
  Session s;
  fs::create_directory_symlink(s.dir, s.temp / "alias");
  // This passes only if links are resolved before "..": alias points at captures/s1, its parent is
  // captures, and ./s1 leads back to the session. A purely textual reading would give temp/s1,
  // which does not exist.
  auto ok = s.validate(s.temp / "alias/.././s1");
  ASSERT_TRUE(ok) << ok.error().message;
  // The result holds the canonical session path, not the alias text the request gave.
  EXPECT_EQ(ok->directory, fs::canonical(s.dir));
  auto through_link = s.validate(s.temp / "alias");
  ASSERT_TRUE(through_link) << through_link.error().message;
  EXPECT_EQ(through_link->directory, fs::canonical(s.dir));
  // Assets come back in command order, each as a canonical path.
  ASSERT_EQ(ok->assets.size(), 2U);
  EXPECT_EQ(ok->assets[1], fs::canonical(s.dir / "assets/a2.png"));
}

TEST(UploadValidationTest, EachCheckWithItsFixture) {
  using Setup = std::function<void(Session&)>;
  struct Case {
    std::string_view name;
    Setup setup;
    std::string_view code;
    std::string_view message;  // empty: any (a file error's text)
  };
  const auto set_manifest = [](std::string text) { return [text](Session& s) { s.write_manifest(text); }; };
  const auto import_target = [](std::string id) {
    return [id](Session& s) {
      s.commands.target_project_id = id;
      s.commands.expected_revision = 1;
    };
  };
  // The session's file at `relative` moved out of it, a link to it left in its place.
  const auto linked_out = [](std::string relative) {
    return [relative](Session& s) {
      // The moved file lands in the temp root, beside captures, so the absolute link left behind
      // resolves outside the captures root.
      const fs::path outside = s.temp.path() / fs::path(relative).filename();
      fs::rename(s.dir / relative, outside);
      fs::create_symlink(outside, s.dir / relative);
    };
  };
  // Each case breaks one check and leaves the others passing, so the code seen comes from the
  // check it names. Project ids made only of blanks, including Unicode spaces, are expected to
  // read as an unfinished capture, while " p1" gets past that check and fails as a project
  // mismatch.
  const Case cases[] = {
      {"missing directory", [](Session& s) { fs::remove_all(s.dir); }, "local_io_failed", ""},
      {"outside captures",
       [](Session& s) {
         // The request still names captures/s1, but that is now a link to a directory beside
         // captures, so only resolving it shows that it lies outside.
         fs::rename(s.dir, s.temp / "s1");
         fs::create_directory_symlink(s.temp / "s1", s.dir);
       },
       "invalid_capture", "완료된 native capture manifest를 찾을 수 없습니다."},
      {"captures itself", [](Session& s) { s.dir = s.captures; }, "invalid_capture",
       "완료된 native capture manifest를 찾을 수 없습니다."},
      {"unfinished", [](Session& s) { fs::remove(s.dir / "manifest-v1.json"); }, "invalid_capture",
       "완료된 native capture manifest를 찾을 수 없습니다."},
      {"blank project id", [](Session& s) { s.commands.project_id = " \t"; }, "invalid_capture",
       "완료된 native capture manifest를 찾을 수 없습니다."},
      {"ideographic space project id", [](Session& s) { s.commands.project_id = "\u3000"; }, "invalid_capture",
       "완료된 native capture manifest를 찾을 수 없습니다."},
      {"no-break and line separator project id", [](Session& s) { s.commands.project_id = "\u00a0 \u2028"; },
       "invalid_capture", "완료된 native capture manifest를 찾을 수 없습니다."},
      {"manifest link out", linked_out("manifest-v1.json"), "invalid_capture",
       "완료된 native capture manifest를 찾을 수 없습니다."},
      {"manifest syntax", set_manifest("{"), "local_io_failed", ""},
      {"leading blank", [](Session& s) { s.commands.project_id = " p1"; }, "project_mismatch", ""},
      {"project not object", [](Session& s) { s.commands.project.text = "[]"; }, "project_mismatch", ""},
      {"project id differs", [](Session& s) { s.commands.project.text = R"({"id":"p2"})"; }, "project_mismatch", ""},
      {"target alone", [](Session& s) { s.commands.target_project_id = "t"; }, "invalid_import_target", ""},
      {"revision alone", [](Session& s) { s.commands.expected_revision = 1; }, "invalid_import_target", ""},
      {"target too long", import_target(std::string(121, 'a')), "invalid_import_target", ""},
      {"target slash", import_target("a/b"), "invalid_import_target", ""},
      {"target blank", import_target("a b"), "invalid_import_target", ""},
      {"target non-ascii", import_target("caf\xc3\xa9"), "invalid_import_target", ""},
      {"target dots", import_target(".."), "invalid_import_target", ""},
      {"project id dots",
       [](Session& s) {
         // A project id of ".." agrees with the request and the manifest everywhere else, so only
         // the id-safety check can refuse it.
         s.commands.project_id = "..";
         s.commands.project.text = R"({"id":".."})";
         s.write_manifest(R"({"projectId":"..","assets":[],"steps":[]})");
       },
       "invalid_capture", "프로젝트 id를 요청 경로에 쓸 수 없습니다."},
      {"no assets", set_manifest(R"({"projectId":"p1","steps":[]})"), "invalid_capture", "manifest assets가 없습니다."},
      {"assets not array", set_manifest(R"({"projectId":"p1","assets":{},"steps":[]})"), "invalid_capture",
       "manifest assets가 없습니다."},
      {"asset count", [](Session& s) { s.commands.assets.pop_back(); }, "manifest_mismatch",
       "upload command의 asset 수가 manifest와 다릅니다."},
      {"unknown asset id", [](Session& s) { s.commands.assets[1].asset_id = "a9"; }, "manifest_mismatch",
       "manifest asset id가 없습니다."},
      {"upper-case hash",
       [](Session& s) {
         // Hashes compare as exact text: the upper-cased form of a matching hash is refused as a
         // metadata mismatch, not normalized.
         for (char& c : s.commands.assets[0].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "manifest_mismatch", "upload command의 asset metadata가 manifest와 다릅니다."},
      {"path differs", [](Session& s) { s.commands.assets[0].file_path = "assets/a2.png"; }, "manifest_mismatch",
       "upload command의 asset metadata가 manifest와 다릅니다."},
      {"missing file", [](Session& s) { fs::remove(s.dir / "assets/a2.png"); }, "local_io_failed", ""},
      {"dangling link",
       [](Session& s) {
         // A relative link to a file that does not exist counts as a file error, retryable, not as
         // an unsafe path.
         fs::remove(s.dir / "assets/a2.png");
         fs::create_symlink("gone.png", s.dir / "assets/a2.png");
       },
       "local_io_failed", ""},
      {"link out", linked_out("assets/a2.png"), "invalid_capture", "asset 경로가 안전하지 않습니다."},
      {"dot-dot path",
       [](Session& s) {
         // The file lies inside captures with the right bytes, and manifest and command agree; it
         // is still refused because the asset must resolve inside the session directory itself.
         test_tools::spit(s.captures / "a2.png", "two");
         s.commands.assets[1].file_path = "../a2.png";
         s.write_manifest(Session::manifest("../a2.png"));
       },
       "invalid_capture", "asset 경로가 안전하지 않습니다."},
      {"absolute path",
       [](Session& s) {
         // An absolute path agreed on by both sides is still refused.
         test_tools::spit(s.temp / "a2.png", "two");
         const std::string abs = (s.temp / "a2.png").string();
         s.commands.assets[1].file_path = abs;
         s.write_manifest(Session::manifest(abs));
       },
       "invalid_capture", "asset 경로가 안전하지 않습니다."},
      {"file name differs", [](Session& s) { s.commands.assets[1].file_name = "other.png"; }, "invalid_capture",
       "asset 경로가 안전하지 않습니다."},
      {"content changed", [](Session& s) { test_tools::spit(s.dir / "assets/a2.png", "TWO"); }, "hash_mismatch",
       "asset SHA-256이 manifest와 다릅니다."},
      {"no steps",
       [](Session& s) {
         // Empty asset lists on both sides pass the asset checks (see the passing table), so the
         // missing steps array is the first failure.
         s.commands.assets.clear();
         s.write_manifest(R"({"projectId":"p1","assets":[]})");
       },
       "invalid_capture", "manifest steps가 없습니다."},
      {"step count", [](Session& s) { s.commands.steps.pop_back(); }, "manifest_mismatch",
       "upload command의 Step이 manifest와 다릅니다."},
      {"unknown step", [](Session& s) { s.commands.steps[1].client_step_id = "s9"; }, "manifest_mismatch",
       "upload command의 Step이 manifest와 다릅니다."},
      {"step id not text",
       [](Session& s) {
         // The manifest's step id is the number 2 and the command's is the text "2"; the test
         // expects no conversion between them.
         s.commands.assets.clear();
         s.write_manifest(R"({"projectId":"p1","assets":[],"steps":[{"id":"s1"},{"id":2}]})");
         s.commands.steps[1].client_step_id = "2";
       },
       "manifest_mismatch", "upload command의 Step이 manifest와 다릅니다."},
  };
  // Each case gets a fresh Session, so no setup leaks into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    c.setup(s);
    auto result = s.validate(s.dir);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
    }
    // A failure is expected to be retryable exactly when its code is local_io_failed.
    EXPECT_EQ(result.error().retryable, c.code == "local_io_failed");
  }
}

TEST(UploadValidationTest, PassesWhatTheChecksAllow) {
  using Setup = std::function<void(Session&)>;
  struct Case {
    std::string_view name;
    Setup setup;
  };
  const Case cases[] = {
      {"link inside",
       [](Session& s) {
         // From assets/, the relative link "../real.png" resolves to s1/real.png, still inside the
         // session. The command's file_name becomes real.png, so the name is compared with the
         // resolved file, not with the link.
         fs::rename(s.dir / "assets/a2.png", s.dir / "real.png");
         fs::create_symlink("../real.png", s.dir / "assets/a2.png");
         s.commands.assets[1].file_name = "real.png";
       }},
      {"manifest link inside",
       [](Session& s) {
         // A manifest link whose target stays in the session directory is accepted, unlike the
         // "manifest link out" case.
         fs::rename(s.dir / "manifest-v1.json", s.dir / "m.json");
         fs::create_symlink("m.json", s.dir / "manifest-v1.json");
       }},
      {"target of 120 bytes",
       [](Session& s) {
         // 118 letters plus "._" make exactly 120 bytes, the upper bound; a revision of 0 still
         // counts as given.
         s.commands.target_project_id = std::string(118, 'a') + "._";
         s.commands.expected_revision = 0;
       }},
      {"repeats",
       [](Session& s) {
         // Both sides still have two entries and every id is known, so duplicate entries in the
         // command are expected to pass.
         s.commands.assets[1] = s.commands.assets[0];
         s.commands.steps[1] = s.commands.steps[0];
       }},
      {"the manifest as the engines write it",
       [](Session& s) {
         // Builds the manifest with the capture protocol's own writer, plus a trailing newline, so
         // the checks are tied to the real output format and not only to the hand-written text.
         capture_protocol::NativeSessionHeader header;
         header.session_id = "s1";
         header.project_id = "p1";
         std::vector<capture_protocol::NativeAsset> assets(2);
         for (std::size_t i = 0; i < assets.size(); ++i) {
           assets[i].id = s.commands.assets[i].asset_id;
           assets[i].file_path = s.commands.assets[i].file_path;
           assets[i].sha256 = s.commands.assets[i].sha256;
         }
         std::vector<capture_protocol::NativeStep> steps(2);
         steps[0].id = "s1";
         steps[1].id = "s2";
         json::StringSink sink;
         ASSERT_TRUE(capture_protocol::native_manifest(header, assets, steps).serialize(sink));
         s.write_manifest(sink.text + "\n");
       }},
      {"no assets on both sides",
       [](Session& s) {
         // Zero assets are allowed when the manifest also lists none.
         s.commands.assets.clear();
         s.write_manifest(R"({"projectId":"p1","assets":[],"steps":[{"id":"s1"},{"id":"s2"}]})");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    c.setup(s);
    auto result = s.validate(s.dir);
    EXPECT_TRUE(result) << result.error().code << " " << result.error().message;
  }
}

TEST(UploadValidationTest, SendingRereadsAndRefusesASwappedFile) {
  Session s;
  auto ok = s.validate(s.dir);
  ASSERT_TRUE(ok) << ok.error().message;
  platform::LinuxFileSystem files;
  // The first read returns the original bytes. After the file is rewritten, the same validated
  // path hashes differently and is refused, so what is sent is checked again at send time.
  auto bytes = read_verified_asset(files, ok->assets[0], kOneHash);
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, "one");
  test_tools::spit(s.dir / "assets/a1.png", "swapped");
  auto swapped = read_verified_asset(files, ok->assets[0], kOneHash);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().code, "hash_mismatch");
}

}  // namespace
}  // namespace velotra_desktop_lib::cloud
