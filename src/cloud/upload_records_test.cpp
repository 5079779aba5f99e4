/*
 * Tests parse_upload_commands and the snapshot writer. Command texts are built by `commands`,
 * which wraps one asset and one step in an otherwise valid document and appends extra top-level
 * members. The cases cover an asset in object and array form, the optional import-target fields,
 * free-form values of any JSON type, and refusals whose error must contain a given fragment. The
 * snapshot test pins the exact key order and nulls of the written JSON.
 */
#include "cloud/upload_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/writer.hpp"

namespace velotra_desktop_lib::cloud {
namespace {

// The same asset twice, once as an object and once as its 13 values in field order, so both must
// read to equal records.
constexpr std::string_view kAsset =
    R"({"assetId":"a1","filePath":"assets/a1.png","fileName":"a1.png","mimeType":"image/png","width":1280,)"
    R"("height":720,"cssWidth":640,"cssHeight":360,"devicePixelRatio":2,"sha256":"ab","capturedAt":"t",)"
    R"("producer":"desktop","capture":{"z":1,"a":[true,null]}})";
constexpr std::string_view kAssetArray =
    R"(["a1","assets/a1.png","a1.png","image/png",1280,720,640,360,2,"ab","t","desktop",{"z":1,"a":[true,null]}])";

// `extra` lands after the steps array, so it must begin with a comma. The defaults give a minimal
// valid document with projectId p1.
std::string commands(std::string_view extra, std::string_view asset = kAsset,
                     std::string_view step = R"({"clientStepId":"s1"})") {
  std::string out = R"({"projectId":"p1","project":{"id":"p1"},"assets":[)";
  out += asset;
  out += R"(],"steps":[)";
  out += step;
  out += "]";
  out += extra;
  out += "}";
  return out;
}

TEST(UploadRecordsTest, ReadsWhatThePageSends) {
  // Unknown keys at the top ("sequence") and in the asset ("seq", spliced in after the opening
  // brace) must be skipped. The step lists clientStepId between other keys to show the id is found
  // anywhere.
  auto read = parse_upload_commands(commands(R"(,"sequence":4)", R"({"seq":9,)" + std::string(kAsset.substr(1)),
                                             R"({"z":{"b":1,"a":2},"clientStepId":"s1","expectedRevision":3})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->project_id, "p1");
  EXPECT_FALSE(read->target_project_id);
  // The expectedRevision inside the step stays in its `rest`; only the top-level key fills this
  // field.
  EXPECT_FALSE(read->expected_revision);
  EXPECT_EQ(read->project.text, R"({"id":"p1"})");
  ASSERT_EQ(read->assets.size(), 1U);
  const CloudAssetCommand& asset = read->assets[0];
  EXPECT_EQ(asset.asset_id, "a1");
  EXPECT_EQ(asset.width, 1280U);
  EXPECT_EQ(asset.css_height, 360U);
  EXPECT_EQ(asset.device_pixel_ratio, 2.0);
  EXPECT_EQ(asset.capture.text, R"({"a":[true,null],"z":1})");
  ASSERT_EQ(read->steps.size(), 1U);
  EXPECT_EQ(read->steps[0].client_step_id, "s1");
  ASSERT_EQ(read->steps[0].rest.size(), 2U);
  EXPECT_EQ(read->steps[0].rest.at("z").text, R"({"a":2,"b":1})");
  EXPECT_EQ(read->steps[0].rest.at("expectedRevision").text, "3");

  // The array form must read to exactly the same record as the object form.
  auto as_array = parse_upload_commands(commands("", kAssetArray));
  ASSERT_TRUE(as_array) << as_array.error();
  EXPECT_EQ(as_array->assets, read->assets);
}

// Absent and null both give nullopt. Zero is a real revision, and UINT64_MAX is the largest value
// that still fits.
TEST(UploadRecordsTest, ImportTargetForms) {
  struct Case {
    std::string_view extra;
    std::optional<std::string> target;
    std::optional<std::uint64_t> revision;
  };
  const Case cases[] = {
      {"", std::nullopt, std::nullopt},
      {R"(,"targetProjectId":null,"expectedRevision":null)", std::nullopt, std::nullopt},
      {R"(,"targetProjectId":"t","expectedRevision":0)", "t", 0},
      {R"(,"expectedRevision":18446744073709551615)", std::nullopt, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    auto read = parse_upload_commands(commands(c.extra));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->target_project_id, c.target);
    EXPECT_EQ(read->expected_revision, c.revision);
  }
}

// project is free-form, so null, an array and a string are all kept as given; 11 is the length of
// {"id":"p1"}, the text being replaced. Empty asset and step lists are also valid.
TEST(UploadRecordsTest, OddButReadableValues) {
  const std::string_view projects[] = {"null", "[1,2]", R"("x")"};
  for (std::string_view project : projects) {
    std::string text = commands("");
    text.replace(text.find(R"({"id":"p1"})"), 11, project);
    auto read = parse_upload_commands(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->project.text, project);
  }
  auto empty = parse_upload_commands(R"({"projectId":"p","project":null,"assets":[],"steps":[]})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->assets.empty());
  EXPECT_TRUE(empty->steps.empty());
}

TEST(UploadRecordsTest, RefusedWithTheReadersText) {
  // asset_wide writes width as 1280.0, which an integer field refuses. asset_short drops the last
  // value (capture), leaving 12, and asset_long appends one, making 14.
  std::string asset_wide(kAsset);
  asset_wide.replace(asset_wide.find("1280"), 4, "1280.0");
  std::string asset_short(kAssetArray);
  asset_short.erase(asset_short.rfind(",{"));
  asset_short += "]";
  std::string asset_long(kAssetArray);
  asset_long.insert(asset_long.size() - 1, ",1");
  struct Case {
    std::string text;
    std::string_view expected;  // a part of the error text
  };
  // With several fields missing, the first in table order is named; {"projectId":"p"} reports
  // project, not assets or steps. Integer fields refuse 1.0 and 18446744073709551616 as invalid
  // type but -1 as invalid value, and a command array with 5 values is refused because the form
  // expects 6.
  const Case cases[] = {
      {R"({"project":null,"steps":[],"assets":[]})", "missing field `projectId`"},
      {R"({"projectId":"p"})", "missing field `project`"},
      {R"({"projectId":"p","project":1,"steps":[]})", "missing field `assets`"},
      {R"({"projectId":1,"project":1,"assets":[],"steps":[]})", "invalid type"},
      {commands(R"(,"expectedRevision":-1)"), "invalid value"},
      {commands(R"(,"expectedRevision":1.5)"), "invalid type"},
      {commands(R"(,"expectedRevision":1.0)"), "invalid type"},
      {commands(R"(,"expectedRevision":18446744073709551616)"), "invalid type"},
      {commands(R"(,"targetProjectId":7)"), "invalid type"},
      {commands("", asset_wide), "invalid type"},
      {commands("", asset_short), "struct CloudAssetCommand with 13 elements"},
      {commands("", asset_long), "invalid length"},
      {commands("", "7"), "struct CloudAssetCommand"},
      {commands("", kAsset, R"({"x":1})"), "missing field `clientStepId`"},
      {commands("", kAsset, R"({"clientStepId":5})"), "invalid type"},
      {commands("", kAsset, R"(["s1"])"), "struct CloudStepCommand"},
      {R"(["p",null,null,{},[]])", "struct CloudUploadCommands with 6 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_upload_commands(c.text);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.expected), std::string::npos) << read.error();
  }
}

// Keys follow the table order rather than sorted order, the unset marqenUrl and lastError appear
// as null instead of being left out, and status keeps its default "completed".
TEST(UploadRecordsTest, SnapshotKeysInOrderWithNulls) {
  CloudUploadSnapshot snapshot;
  snapshot.project_id = "p";
  snapshot.uploaded_assets = snapshot.total_assets = 2;
  snapshot.uploaded_steps = snapshot.total_steps = 1;
  snapshot.local_originals_deleted = true;
  EXPECT_EQ(json::to_compact(snapshot),
            R"({"status":"completed","projectId":"p","uploadedAssets":2,"totalAssets":2,"uploadedSteps":1,)"
            R"("totalSteps":1,"marqenUrl":null,"localOriginalsDeleted":true,"lastError":null})");
}

}  // namespace
}  // namespace velotra_desktop_lib::cloud
