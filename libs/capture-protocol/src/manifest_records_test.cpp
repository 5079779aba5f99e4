/*
 * Tests how the native capture records are read from JSON and written back. Each check parses a
 * text with one reader, and the reread helper either writes the result back in compact form or
 * gives "refused: " followed by the reader's error, so every expectation is a plain string
 * comparison. Golden texts check that writing undoes reading. Equivalence cases check that other
 * accepted forms settle on one canonical text. Refusal matrices pin the exact error messages. The
 * remaining tests cover id padding and that record copies share no state.
 */
#include "capture_protocol/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "test_tools/reread.hpp"

namespace cp = capture_protocol;

namespace {

// Canonical compact metadata: f64 fields carry ".0" and integer sizes do not, exactly as the
// writer prints them, so this text reads back unchanged; kAsset embeds it.
const std::string kMetadata =
    R"({"targetKind":"window","sourceBoundsPoints":{"x":100.0,"y":80.0,"width":1440.0,"height":900.0},)"
    R"("sourcePixelSize":{"width":2880,"height":1800},"pointToPixelScale":2.0,)"
    R"("transform":{"canvasWidth":1728,"canvasHeight":1080,"scale":0.6,"offsetX":0.0,"offsetY":0.0},)"
    R"("rotationDegrees":0})";

// The metadata text is nested as the value of "capture", so a replace() on a key such as
// rotationDegrees reaches into the nested record.
const std::string kAsset = R"({"id":"asset-native-0000","sequence":1,"filePath":"assets/asset-native-0000.png",)"
                           R"("fileName":"asset-native-0000.png","mimeType":"image/png","width":1728,"height":1080,)"
                           R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
                           R"("capturedAt":"2026-12-15T12:00:00.123Z","producer":"macos.screencapturekit","capture":)" +
                           kMetadata + "}";

// Every optional key is null here; the fully filled trigger in GoldenTextsRoundTrip covers the
// non-null forms.
const std::string kTrigger =
    R"({"occurredAtMs":1250,"x":864.0,"y":540.0,"normalizedX":0.5,"normalizedY":0.5,"label":"저장",)"
    R"("selector":null,"accessibleName":null,"role":null,"rect":null,"url":null})";

// kTrigger is embedded, so trigger and rect refusals can be driven through read_native_step.
const std::string kStep = R"({"id":"step-0000","index":0,"stepType":"click","beforeAssetId":"asset-native-0000",)"
                          R"("afterAssetId":"asset-native-0001","trigger":)" +
                          kTrigger + "}";

using test_tools::reread;

// Replaces only the first occurrence, so order inside the constants matters: in kAsset,
// "width":1728 hits the asset's own width, because it comes before the nested capture. A missing
// pattern fails the test and returns the text unchanged, so a stale pattern cannot pass silently
// against the untouched constant.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(CaptureRecords, GoldenTextsRoundTrip) {
  // Each golden text is what the writer produces, so reading and writing is the identity.
  EXPECT_EQ(reread(kMetadata, cp::read_native_capture_metadata), kMetadata);
  EXPECT_EQ(reread(kAsset, cp::read_native_asset), kAsset);
  EXPECT_EQ(reread(kTrigger, cp::read_native_trigger), kTrigger);
  EXPECT_EQ(reread(kStep, cp::read_native_step), kStep);

  // Sets every optional field, including an empty accessible_name, which must stay "" rather than
  // turn into null. Unset numeric fields stay zero and print as 0.0, and the integer 12 given for
  // x prints as 12.0.
  cp::NativeTrigger full;
  full.occurred_at_ms = 7;
  full.x = 12;
  full.label = "검색";
  full.selector = "#q";
  full.accessible_name = "";
  full.role = "textbox";
  full.rect = cp::NativeRect{1, 2, 3.5, 4};
  // The embedded quotes check that the writer escapes them as \" and that the reader restores
  // them.
  full.url = "https://example.test/a?b=\"c\"";
  const std::string text = json::to_compact(full);
  EXPECT_EQ(text, R"({"occurredAtMs":7,"x":12.0,"y":0.0,"normalizedX":0.0,"normalizedY":0.0,"label":"검색",)"
                  R"("selector":"#q","accessibleName":"","role":"textbox","rect":{"x":1.0,"y":2.0,"width":3.5,)"
                  R"("height":4.0},"url":"https://example.test/a?b=\"c\""})");
  EXPECT_EQ(reread(text, cp::read_native_trigger), text);
}

// These adapters give every reader the same string-to-string shape, so the case tables below can
// hold plain function pointers.
std::string metadata(const std::string& t) { return reread(t, cp::read_native_capture_metadata); }
std::string asset(const std::string& t) { return reread(t, cp::read_native_asset); }
std::string trigger(const std::string& t) { return reread(t, cp::read_native_trigger); }
std::string step(const std::string& t) { return reread(t, cp::read_native_step); }

// Each case must read to the record whose writer output is the canonical text. An omitted
// rotationDegrees becomes null. A positional array takes the keys in declaration order. Integers
// given for f64 fields print with ".0". An unknown key inside the nested geometry is skipped,
// while unknown keys in these records are refused (see RefusalMatrix). A one-key object names an
// enum word when its value is null or {}. 1e3 reads as 1000.0. A mismatched mime type is accepted
// as given.
TEST(CaptureRecords, EquivalentFormsReadToTheSameRecord) {
  const struct {
    const char* name;
    std::string (*reader)(const std::string&);
    std::string text;
    std::string canonical;
  } cases[] = {
      {"metadata without rotation", metadata, replace(kMetadata, R"(,"rotationDegrees":0)", ""),
       replace(kMetadata, R"("rotationDegrees":0)", R"("rotationDegrees":null)")},
      {"metadata as an array of six whose last is null", metadata,
       R"(["display",[0,0,10,10],[10,10],1,[10,10,1,0,0],null])",
       R"({"targetKind":"display","sourceBoundsPoints":{"x":0.0,"y":0.0,"width":10.0,"height":10.0},)"
       R"("sourcePixelSize":{"width":10,"height":10},"pointToPixelScale":1.0,"transform":{"canvasWidth":10,)"
       R"("canvasHeight":10,"scale":1.0,"offsetX":0.0,"offsetY":0.0},"rotationDegrees":null})"},
      {"extra key inside the nested geometry is skipped", metadata,
       replace(kMetadata, R"("sourcePixelSize":{"width":2880,)", R"("sourcePixelSize":{"depth":4,"width":2880,)"),
       kMetadata},
      {"producer as a one-key object", asset, replace(kAsset, R"("macos.screencapturekit")", R"({"ios.simctl":null})"),
       replace(kAsset, R"("macos.screencapturekit")", R"("ios.simctl")")},
      {"trigger without its optional keys", trigger,
       R"({"label":"저장","occurredAtMs":1250,"x":864,"y":540,"normalizedX":0.5,"normalizedY":0.5})", kTrigger},
      {"step type as a one-key object", step, replace(kStep, R"("click")", R"({"click":{}})"), kStep},
      {"mime type and digest are not checked", asset, replace(kAsset, R"("image/png")", R"("image/jpeg")"),
       replace(kAsset, R"("image/png")", R"("image/jpeg")")},
      {"x given as 1e3", trigger, replace(kTrigger, R"("x":864.0)", R"("x":1e3)"),
       replace(kTrigger, R"("x":864.0)", R"("x":1000.0)")},
  };
  for (const auto& c : cases) {
    // All cases share one EXPECT, so the trace names the case that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reader(c.text), c.canonical);
  }
}

// Only the prefix after "refused: " is pinned, so any text the error carries after it goes
// unchecked. The failure output prints the whole actual result.
TEST(CaptureRecords, RefusalMatrix) {
  // Integer fields refuse floats even when they are integral (1.0), refuse negatives, and refuse
  // values past the type's range (65536 for u16). Producer words are case-sensitive. An extra key
  // inside the nested capture is refused. The "capture":null case reports the null rather than the
  // unknown "x" after it, so the first problem in text order wins. A 10-element array fails
  // against the 11 keys of an asset.
  const struct {
    std::string text;
    std::string refusal;
  } asset_cases[] = {
      {replace(kAsset, R"("mimeType")", R"("extra":1,"mimeType")"), "unknown field `extra`"},
      {replace(kAsset, R"("rotationDegrees":0)", R"("rotationDegrees":0,"extra":1)"), "unknown field `extra`"},
      {replace(kAsset, R"("sequence":1)", R"("sequence":1,"sequence":2)"), "duplicate field `sequence`"},
      {replace(kAsset, R"("sha256")", R"("id":"x","sha256")"), "duplicate field `id`"},
      {replace(kAsset, R"("sequence":1,)", ""), "missing field `sequence`"},
      {replace(kAsset, R"("sequence":1)", R"("sequence":1.0)"), "invalid type: floating point `1.0`, expected u64"},
      {replace(kAsset, R"("sequence":1)", R"("sequence":-1)"), "invalid value: integer `-1`, expected u64"},
      {replace(kAsset, R"("width":1728)", R"("width":"1728")"), "invalid type: string \"1728\", expected u32"},
      {replace(kAsset, R"("rotationDegrees":0)", R"("rotationDegrees":90.0)"),
       "invalid type: floating point `90.0`, expected u16"},
      {replace(kAsset, R"("rotationDegrees":0)", R"("rotationDegrees":-90)"),
       "invalid value: integer `-90`, expected u16"},
      {replace(kAsset, R"("rotationDegrees":0)", R"("rotationDegrees":65536)"),
       "invalid value: integer `65536`, expected u16"},
      {replace(kAsset, R"("macos.screencapturekit")", R"("MacOS.ScreenCaptureKit")"),
       "unknown variant `MacOS.ScreenCaptureKit`"},
      {replace(kAsset, R"("macos.screencapturekit")", "0"), "invalid type: integer `0`, expected enum NativeProducer"},
      {replace(kAsset, R"("macos.screencapturekit")", R"({"android.adb":1})"),
       "invalid type: integer `1`, expected unit variant"},
      {replace(kAsset, R"("capture":)", R"("capture":null,"x":)"),
       "invalid type: null, expected struct NativeCaptureMetadata"},
      {R"(["asset-native-0000",1,"a","b","c",1,1,"d","e","android.adb"])",
       "invalid length 10, expected struct NativeAsset with 11 elements"},
  };
  for (const auto& c : asset_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(reread(c.text, cp::read_native_asset).starts_with("refused: " + c.refusal))
        << reread(c.text, cp::read_native_asset);
  }
  // These go through the step into the nested trigger and rect: a null x is refused because x is
  // required, while selector may be null but not an integer. A rect must have exactly its four
  // keys or four elements.
  const struct {
    std::string text;
    std::string refusal;
  } step_cases[] = {
      {replace(kStep, R"("index":0)", R"("index":3.0)"), "invalid type: floating point `3.0`, expected u32"},
      {replace(kStep, R"("index":0)", R"("index":-1)"), "invalid value: integer `-1`, expected u32"},
      {replace(kStep, R"("occurredAtMs":1250)", R"("occurredAtMs":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {replace(kStep, R"("click")", R"("Click")"), "unknown variant `Click`"},
      {replace(kStep, R"("index":0)", R"("index":0,"extra":null)"), "unknown field `extra`"},
      {replace(kStep, R"("label")", R"("extra":null,"label")"), "unknown field `extra`"},
      {replace(kStep, R"("rect":null)", R"("rect":{"x":1,"y":1,"width":1,"height":1,"z":0})"),
       "unknown field `z`, expected one of `x`, `y`, `width`, `height`"},
      {replace(kStep, R"("rect":null)", R"("rect":[1,1,1])"),
       "invalid length 3, expected struct NativeRect with 4 elements"},
      {replace(kStep, R"("x":864.0)", R"("x":null)"), "invalid type: null, expected f64"},
      {replace(kStep, R"("label":"저장",)", ""), "missing field `label`"},
      {replace(kStep, R"("selector":null)", R"("selector":1)"), "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : step_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(reread(c.text, cp::read_native_step).starts_with("refused: " + c.refusal))
        << reread(c.text, cp::read_native_step);
  }
}

// A source object may list its keys in any order and is written as kind, platform, then
// targetKind. The kind may be a word or an index below 3, where 1 is emulator and 2 is
// mirrored-device. The array form is positional with the tag first. Only desktop takes and
// requires targetKind, so each variant's array length is fixed, 3 or 2.
TEST(CaptureRecords, SourceAndCanvasForms) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"kind":"desktop","platform":"macos","targetKind":"window"})",
       R"({"kind":"desktop","platform":"macos","targetKind":"window"})"},
      {R"({"targetKind":"display","platform":"macos","kind":"desktop"})",
       R"({"kind":"desktop","platform":"macos","targetKind":"display"})"},
      {R"({"platform":"ios","kind":"emulator"})", R"({"kind":"emulator","platform":"ios"})"},
      {R"({"kind":1,"platform":"android"})", R"({"kind":"emulator","platform":"android"})"},
      {R"({"kind":2,"platform":"ios"})", R"({"kind":"mirrored-device","platform":"ios"})"},
      {R"(["mirrored-device","android"])", R"({"kind":"mirrored-device","platform":"android"})"},
      {R"(["desktop","macos","window"])", R"({"kind":"desktop","platform":"macos","targetKind":"window"})"},
      {R"({"kind":"emulator","platform":"ios","targetKind":"window"})",
       "refused: unknown field `targetKind`, expected `kind` or `platform`"},
      {R"({"kind":"Desktop","platform":"macos","targetKind":"window"})",
       "refused: unknown variant `Desktop`, expected one of `desktop`, `emulator`, `mirrored-device`"},
      {R"({"kind":3,"platform":"ios"})", "refused: invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"kind":{"emulator":null},"platform":"ios"})", "refused: invalid type: map, expected variant identifier"},
      {R"({"platform":"ios"})", "refused: missing field `kind`"},
      {R"({"kind":"emulator","kind":"emulator","platform":"ios"})", "refused: duplicate field `kind`"},
      {R"({"kind":"desktop","platform":"macos"})", "refused: missing field `targetKind`"},
      {R"({"kind":"emulator"})", "refused: missing field `platform`"},
      {R"([])", "refused: invalid length 0, expected tag of NativeSource"},
      {R"(["desktop","macos"])",
       "refused: invalid length 2, expected struct variant NativeSource::Desktop with 3 elements"},
      {R"(["emulator","ios","window"])",
       "refused: invalid length 3, expected struct variant NativeSource::Emulator with 2 elements"},
      {R"("desktop")", "refused: invalid type: string \"desktop\", expected internally tagged enum NativeSource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reread(c.text, cp::read_native_source), c.expected);
  }
  // A canvas is either an object with exactly its three keys or an array of exactly three
  // integers; any other count, a float or a bare scalar is refused.
  const struct {
    std::string text;
    std::string expected;
  } canvas_cases[] = {
      {R"({"framesPerSecond":30,"height":1080,"width":1920})", R"({"width":1920,"height":1080,"framesPerSecond":30})"},
      {R"([1920,1080,30])", R"({"width":1920,"height":1080,"framesPerSecond":30})"},
      {R"([1920,1080])", "refused: invalid length 2, expected struct NativeCanvas with 3 elements"},
      {R"([1920,1080,30,1])", "refused: invalid length 4, expected struct NativeCanvas with 3 elements"},
      {R"({"width":1920,"height":1080,"framesPerSecond":30,"x":1})",
       "refused: unknown field `x`, expected one of `width`, `height`, `framesPerSecond`"},
      {R"({"width":1920,"height":1080})", "refused: missing field `framesPerSecond`"},
      {R"({"width":1920.5,"height":1080,"framesPerSecond":30})",
       "refused: invalid type: floating point `1920.5`, expected u32"},
      {R"(7)", "refused: invalid type: integer `7`, expected struct NativeCanvas"},
  };
  for (const auto& c : canvas_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reread(c.text, cp::read_native_canvas), c.expected);
  }
}

// Numbers are padded to at least four digits and never shortened: 42 gives 0042, while 10000 and
// 123456 keep every digit.
TEST(CaptureRecords, IdsArePaddedNeverCut) {
  EXPECT_EQ(cp::native_asset_id(0), "asset-native-0000");
  EXPECT_EQ(cp::native_asset_id(42), "asset-native-0042");
  EXPECT_EQ(cp::native_asset_id(10000), "asset-native-10000");
  EXPECT_EQ(cp::native_step_id(7), "step-0007");
  EXPECT_EQ(cp::native_step_id(123456), "step-123456");
}

// Changing the copy's nested trigger label and its id leaves the original untouched, and the
// inequality shows that operator== sees those fields.
TEST(CaptureRecords, CopiesAreDeep) {
  auto doc = json::parse(kStep);
  ASSERT_TRUE(doc.has_value());
  const cp::NativeStep original = *cp::read_native_step(doc->root());
  cp::NativeStep copy = original;
  copy.trigger.label = "changed";
  copy.id = "other";
  EXPECT_EQ(original.trigger.label, "저장");
  EXPECT_EQ(original.id, "step-0000");
  EXPECT_NE(copy, original);
}

}  // namespace
