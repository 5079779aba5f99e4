#pragma once

// A finished capture session on disk and the upload request the page would build for it.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/outbox.hpp"
#include "cloud/upload_records.hpp"
#include "platform/digest.hpp"
#include "test_tools/temp_dir.hpp"

namespace velotra_desktop_lib::testing {

using cloud::CloudUploadCommands;
using cloud::kOutboxName;
using cloud::parse_upload_commands;

namespace fs = std::filesystem;

inline std::string hex_of(std::string_view bytes) {
  auto digest = platform::sha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return platform::to_hex(*digest);
}

// A finished session of two assets (bytes a multipart parser could trip on) and one step.
struct Session {
  explicit Session(fs::path captures_root) : captures(std::move(captures_root)) { make(); }
  Session() { make(); }

  test_tools::TempDir temp{"velotra-upload"};
  fs::path captures = temp / "captures";
  fs::path dir = captures / "s1";
  std::string one = std::string("\x89PNG\r\n--") + '\0' + "one";
  std::string two = "\x89PNG\r\n\r\ntwo\xff";
  std::string commands_text;

  void make() {
    dir = captures / "s1";
    fs::create_directories(dir / "assets");
    test_tools::spit(dir / "assets/a1.png", one);
    test_tools::spit(dir / "assets/a2.png", two);
    test_tools::spit(dir / "manifest-v1.json",
                     R"({"projectId":"p1","assets":[{"id":"a1","filePath":"assets/a1.png","sha256":")" + hex_of(one) +
                         R"("},{"id":"a2","filePath":"assets/a2.png","sha256":")" + hex_of(two) +
                         R"("}],"steps":[{"id":"s1"}]})");
    const auto asset = [](std::string_view id, const std::string& bytes, std::string_view ratio) {
      return R"({"assetId":")" + std::string(id) + R"(","filePath":"assets/)" + std::string(id) +
             R"(.png","fileName":")" + std::string(id) +
             R"(.png","mimeType":"image/png","width":1280,"height":720,"cssWidth":640,"cssHeight":360,)"
             R"("devicePixelRatio":)" +
             std::string(ratio) + R"(,"sha256":")" + hex_of(bytes) +
             R"(","capturedAt":"2026-01-01T00:00:00Z","producer":"desktop","capture":{"z":1,"a":"b"}})";
    };
    commands_text = R"({"projectId":"p1","project":{"title":"t","id":"p1"},"assets":[)" + asset("a1", one, "2") + "," +
                    asset("a2", two, "1.5") +
                    R"(],"steps":[{"title":"Click","clientStepId":"s1","expectedRevision":99}]})";
  }
  [[nodiscard]] CloudUploadCommands commands() const { return *parse_upload_commands(commands_text); }
  [[nodiscard]] fs::path outbox() const { return dir / kOutboxName; }
};

}  // namespace velotra_desktop_lib::testing
