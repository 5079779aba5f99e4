// Device sessions on a scripted device: what each command writes, answers and tells, and
// what it refuses.
#include "device_capture/manager.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "capture_devices/canvas.hpp"
#include "device_capture/testing/device_fixture.hpp"
#include "json/writer.hpp"
#include "platform/digest.hpp"
#include "platform/png.hpp"
#include "smart_capture/recovery.hpp"

namespace velotra_desktop_lib::device_capture {
namespace {

namespace cd = capture_devices;
namespace cp = capture_protocol;
namespace sc = smart_capture;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_tools::slurp;
using testing::android_emulator;
using testing::DeviceFixture;
using testing::patterned_frame;

// Reads the session's journal.jsonl through the recovery reader; a damaged journal fails the test
// but does not stop it, so callers still get whatever records were read.
std::vector<sc::JournalRecord> journal_of(const fs::path& directory) {
  auto contents = sc::read_journal_text(slurp(directory / "journal.jsonl"));
  EXPECT_FALSE(contents.damaged);
  return contents.records;
}

// "session-started", "asset-committed", "state-changed ready", ...
std::vector<std::string> journal_words(const fs::path& directory) {
  // Each record becomes one word chosen by its alternative type, and a state change also carries
  // its status text, so the order of transitions can be compared as plain strings. A record of any
  // other type adds no word.
  std::vector<std::string> words;
  for (const auto& record : journal_of(directory)) {
    std::visit(
        [&](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, sc::SessionStarted>) words.emplace_back("session-started");
          if constexpr (std::is_same_v<R, sc::AssetCommitted>) words.emplace_back("asset-committed");
          if constexpr (std::is_same_v<R, sc::StepCommitted>) words.emplace_back("step-committed");
          if constexpr (std::is_same_v<R, sc::StateChanged>)
            words.push_back("state-changed " + std::string(to_string(r.status)));
        },
        record);
  }
  return words;
}

// Keeps copies of only the records of the asked alternative, in journal order, so expected
// manifest contents can be rebuilt from the journal itself.
template <typename R>
std::vector<R> records_of(const fs::path& directory) {
  std::vector<R> out;
  for (const auto& record : journal_of(directory)) {
    if (const auto* r = std::get_if<R>(&record)) out.push_back(*r);
  }
  return out;
}

// Reduces recorder events to their statuses so the told sequence can be compared with the
// recorder's own status list.
std::vector<SmartCaptureStatus> statuses_of(const std::vector<SmartCaptureSnapshot>& events) {
  std::vector<SmartCaptureStatus> out;
  for (const auto& e : events) out.push_back(e.status);
  return out;
}

TEST(DeviceSession, AWholeSessionWritesItsJournalAssetsAndManifest) {
  using S = SmartCaptureStatus;
  // select journals the session start, the initial scene's asset and "ready"; start journals
  // "recording"; the first step commits its asset before its step.
  const std::vector<std::string> opening = {"session-started",         "asset-committed", "state-changed ready",
                                            "state-changed recording", "asset-committed", "step-committed"};
  // The second step commits its asset and step; finalize then journals "finalizing" and
  // "completed".
  const std::vector<std::string> closing = {"asset-committed", "step-committed", "state-changed finalizing",
                                            "state-changed completed"};
  // told is what the recorder hears. In the first case those are ready from select, recording from
  // start and from each of two steps, then completed: finalizing is journaled but never told.
  struct Case {
    bool pause_and_resume;
    std::vector<std::string> middle;
    std::vector<S> told;
  } cases[] = {
      {false, {}, {S::Ready, S::Recording, S::Recording, S::Recording, S::Completed}},
      {true,
       {"state-changed paused", "state-changed recording"},
       {S::Ready, S::Recording, S::Recording, S::Paused, S::Recording, S::Recording, S::Completed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pause_and_resume);
    test_tools::ZeroUmask umask;
    DeviceFixture f;
    // The custom adb path given here is checked at the end against every capture call.
    auto selected = f.select(android_emulator(), "/opt/sdk/adb");
    ASSERT_TRUE(selected.has_value()) << selected.error().message;
    ASSERT_TRUE(f.start().has_value());
    ASSERT_TRUE(f.step().has_value());
    if (c.pause_and_resume) {
      ASSERT_TRUE(f.pause().has_value());
      ASSERT_TRUE(f.resume().has_value());
    }
    ASSERT_TRUE(f.step().has_value());
    auto done = f.finalize();
    ASSERT_TRUE(done.has_value()) << done.error().message;
    // After finalize no session is active, so there is nothing to snapshot.
    EXPECT_FALSE(f.snapshot().has_value());

    const fs::path dir = selected->directory;
    // Each session lives in a directory named by its id under the captures root.
    EXPECT_EQ(dir, f.captures() / selected->session_id);
    std::vector<std::string> expected = opening;
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.insert(expected.end(), closing.begin(), closing.end());
    EXPECT_EQ(journal_words(dir), expected);
    // The journal must end on a complete record: a closing brace and a newline.
    EXPECT_TRUE(slurp(dir / "journal.jsonl").ends_with("}\n"));

    EXPECT_EQ(done->status, S::Completed);
    // Three assets: the initial scene plus one per step. Asset numbering starts at 0000, so the
    // third asset is 0002.
    EXPECT_EQ(done->asset_count, 3U);
    EXPECT_EQ(done->step_count, 2U);
    EXPECT_EQ(done->last_step_type, cp::NativeStepType::Manual);
    EXPECT_EQ(done->last_asset_path, (dir / "assets" / "asset-native-0002.png").string());
    EXPECT_EQ(f.recorder->statuses(), c.told);
    EXPECT_EQ(statuses_of(f.recorder->events()), c.told);
    // The last event told is exactly the snapshot that finalize returned.
    EXPECT_EQ(f.recorder->events().back(), *done);

    // The manifest is the session as journaled, indented, with one "\n" after it.
    const auto started = records_of<sc::SessionStarted>(dir);
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].session_id, selected->session_id);
    // The project id is the session id with a "project-" prefix.
    EXPECT_EQ(started[0].project_id, "project-" + selected->session_id);
    EXPECT_EQ(started[0].title, "Velotra Device Capture");
    EXPECT_EQ(started[0].canvas, (cp::NativeCanvas{30, 20, 30}));
    EXPECT_EQ(started[0].source, (cp::NativeSource{cp::NativeSource::Emulator{capture_domain::Platform::Android}}));
    // The expected manifest is rebuilt from the journaled header, assets and steps in journal
    // order and serialized with the same writer, so the written file must match it byte for byte
    // plus one newline.
    cp::NativeCaptureManifestV1 expected_manifest;
    expected_manifest.session_id = started[0].session_id;
    expected_manifest.project_id = started[0].project_id;
    expected_manifest.title = started[0].title;
    expected_manifest.created_at = started[0].created_at;
    expected_manifest.source = started[0].source;
    expected_manifest.canvas = started[0].canvas;
    for (const auto& a : records_of<sc::AssetCommitted>(dir)) expected_manifest.assets.push_back(a.asset);
    for (const auto& s : records_of<sc::StepCommitted>(dir)) expected_manifest.steps.push_back(s.step);
    json::StringSink sink;
    ASSERT_TRUE(expected_manifest.serialize(sink).has_value());
    EXPECT_EQ(slurp(dir / "manifest-v1.json"), sink.text + "\n");
    const auto manifest = nlohmann::json::parse(slurp(dir / "manifest-v1.json"));
    EXPECT_EQ(manifest["source"], nlohmann::json({{"kind", "emulator"}, {"platform", "android"}}));
    // Step 1 runs from the asset the first step ended on, 0001, to the second step's asset, 0002.
    EXPECT_EQ(manifest["steps"][1]["id"], "step-native-0001");
    EXPECT_EQ(manifest["steps"][1]["beforeAssetId"], "asset-native-0001");
    EXPECT_EQ(manifest["steps"][1]["afterAssetId"], "asset-native-0002");

    // Each asset is the PNG its record hashes, of the canvas size.
    ASSERT_EQ(expected_manifest.assets.size(), 3U);
    for (const auto& asset : expected_manifest.assets) {
      SCOPED_TRACE(asset.id);
      const std::string png = slurp(dir / asset.file_path);
      // The hash is taken over the file's bytes, so the record must describe exactly what is on
      // disk.
      const auto digest = platform::sha256(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
      ASSERT_TRUE(digest.has_value());
      EXPECT_EQ(asset.sha256, platform::to_hex(*digest));
      const auto image = platform::decode_png(png);
      ASSERT_TRUE(image.has_value());
      EXPECT_EQ(std::make_pair(image->width, image->height), std::make_pair(30U, 20U));
    }

    // Private, and nothing half-written left behind.
    for (const auto& entry : fs::recursive_directory_iterator(f.captures())) {
      SCOPED_TRACE(entry.path());
      EXPECT_FALSE(entry.path().extension() == ".tmp");
      EXPECT_EQ(test_tools::mode_of(entry.path()), entry.is_directory() ? 0700U : 0600U);
    }
    EXPECT_EQ(test_tools::mode_of(f.captures()), 0700U);

    // Every capture went to the picked device with its adb.
    const auto calls = f.device.calls();
    // Three captures: one for select's initial scene and one per step; start, pause, resume and
    // finalize capture nothing.
    ASSERT_EQ(calls.size(), 3U);
    for (const auto& call : calls) {
      EXPECT_EQ(call.target.id, "emulator-5554");
      EXPECT_EQ(call.custom_adb_path, "/opt/sdk/adb");
    }
  }
}

TEST(DeviceSession, TheInitialSceneAndTheFirstStepOfATallDevice) {
  DeviceFixture f;
  // The third argument to patterned_frame reappears as the last field of the asset's capture
  // metadata below.
  const cd::DeviceFrame frame = patterned_frame(1080, 2400, 90);
  f.device.set_frame(frame);
  auto selected = f.select();
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->status, SmartCaptureStatus::Ready);
  EXPECT_EQ(selected->target_kind, capture_domain::TargetKind::Emulator);
  // The canvas is fixed at select: a 1080 by 2400 frame gets 486 by 1080, which keeps the same
  // 9:20 shape.
  EXPECT_EQ(selected->canvas, (capture_domain::PixelSize{486, 1080}));
  // select has already committed the initial scene as asset 0000, so one asset exists before any
  // step.
  EXPECT_EQ(selected->asset_count, 1U);
  EXPECT_EQ(selected->step_count, 0U);
  EXPECT_FALSE(selected->last_step_type.has_value());
  EXPECT_FALSE(selected->automatic_steps);
  EXPECT_FALSE(selected->accessibility_granted);
  EXPECT_FALSE(selected->last_error.has_value());
  EXPECT_EQ(selected->last_asset_path, selected->directory + "/assets/asset-native-0000.png");
  const fs::path dir = selected->directory;
  EXPECT_EQ(journal_words(dir),
            (std::vector<std::string>{"session-started", "asset-committed", "state-changed ready"}));
  EXPECT_EQ(fs::exists(dir / "assets" / "asset-native-0000.png"), true);

  ASSERT_TRUE(f.start().has_value());
  auto stepped = f.step();
  ASSERT_TRUE(stepped.has_value());
  EXPECT_EQ(stepped->last_step_type, cp::NativeStepType::Manual);

  const auto assets = records_of<sc::AssetCommitted>(dir);
  ASSERT_EQ(assets.size(), 2U);
  // The expected placement comes from normalize_frame on the same frame and canvas, so the test
  // checks that the session uses that placement's scale and offsets rather than recomputing them.
  const auto placed = cd::normalize_frame(frame, 486, 1080);
  ASSERT_TRUE(placed.has_value());
  // Starting from the recorded asset and overwriting every other field leaves only sha256 and
  // capturedAt unchecked.
  cp::NativeAsset expected = assets[1].asset;  // sha256 and capturedAt are checked elsewhere
  expected.id = "asset-native-0001";
  // Sequence is one-based while ids are zero-based: asset-native-0001 has sequence 2.
  expected.sequence = 2;
  expected.file_path = "assets/asset-native-0001.png";
  expected.file_name = "asset-native-0001.png";
  expected.mime_type = "image/png";
  expected.width = 486;
  expected.height = 1080;
  expected.producer = cp::NativeProducer::AndroidAdb;
  // The source rectangle covers the whole 1080 by 2400 frame, and the placement carries the 486 by
  // 1080 canvas with normalize_frame's scale and offsets.
  expected.capture = {capture_domain::TargetKind::Emulator,
                      {0, 0, 1080, 2400},
                      {1080, 2400},
                      1.0,
                      {486, 1080, placed->scale, placed->offset_x, placed->offset_y},
                      std::uint16_t{90}};
  EXPECT_EQ(assets[1].asset, expected);
  EXPECT_EQ(assets[1].masked_sensitive_rect_count, 0U);
  EXPECT_EQ(assets[0].asset.id, "asset-native-0000");
  EXPECT_EQ(assets[0].asset.sequence, 1U);

  const auto steps = records_of<sc::StepCommitted>(dir);
  ASSERT_EQ(steps.size(), 1U);
  const cp::NativeStep& step = steps[0].step;
  EXPECT_EQ(step.id, "step-native-0000");
  EXPECT_EQ(step.index, 0U);
  EXPECT_EQ(step.step_type, cp::NativeStepType::Manual);
  EXPECT_EQ(step.before_asset_id, "asset-native-0000");
  EXPECT_EQ(step.after_asset_id, "asset-native-0001");
  // Copying the step's own timestamp leaves occurred_at_ms as the only unchecked field.
  cp::NativeTrigger trigger;
  trigger.occurred_at_ms = step.trigger.occurred_at_ms;
  // A manual step's trigger sits at the canvas centre: 486 / 2 = 243 and 1080 / 2 = 540, or 0.5 of
  // each side.
  trigger.x = 243;
  trigger.y = 540;
  trigger.normalized_x = 0.5;
  trigger.normalized_y = 0.5;
  trigger.label = "수동 Device Step";
  EXPECT_EQ(step.trigger, trigger);
  EXPECT_GT(step.trigger.occurred_at_ms, 1'700'000'000'000U);
}

TEST(DeviceSession, EveryDeviceKindRecordsAnEmulatorSourceOfItsPlatform) {
  using P = cd::DevicePlatform;
  using C = cd::DeviceConnection;
  const struct Case {
    P platform;
    C connection;
    capture_domain::Platform source;
    cp::NativeProducer producer;
  } cases[] = {
      {P::Ios, C::Simulator, capture_domain::Platform::Ios, cp::NativeProducer::IosSimctl},
      {P::Android, C::Emulator, capture_domain::Platform::Android, cp::NativeProducer::AndroidAdb},
      {P::Android, C::Usb, capture_domain::Platform::Android, cp::NativeProducer::AndroidAdb},
      {P::Android, C::WirelessLan, capture_domain::Platform::Android, cp::NativeProducer::AndroidAdb},
  };
  for (const auto& c : cases) {
    DeviceFixture f;
    // Every Android connection, USB and wireless included, is still journaled as an Emulator
    // source with an Emulator target kind; only the producer depends on the platform.
    auto selected = f.select({"device-1", "Device", c.platform, c.connection});
    ASSERT_TRUE(selected.has_value());
    const fs::path dir = selected->directory;
    EXPECT_EQ(records_of<sc::SessionStarted>(dir).at(0).source,
              (cp::NativeSource{cp::NativeSource::Emulator{c.source}}));
    EXPECT_EQ(records_of<sc::AssetCommitted>(dir).at(0).asset.producer, c.producer);
    EXPECT_EQ(selected->target_kind, capture_domain::TargetKind::Emulator);
  }
}

TEST(DeviceSession, StepIdsArePaddedToAtLeastFourDigits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "step-native-0000"}, {42, "step-native-0042"}, {9999, "step-native-9999"}, {10000, "step-native-10000"}};
  // Short numbers are zero-filled to four digits, and 10000 keeps all five digits rather than
  // being cut.
  for (const auto& [n, id] : cases) EXPECT_EQ(device_step_id(n), id);
}

TEST(DeviceSession, AnOddCanvasPutsTheTriggerOnAHalfPixel) {
  DeviceFixture f;
  f.device.set_frame(patterned_frame(31, 21));
  ASSERT_TRUE(f.select().has_value());
  ASSERT_TRUE(f.start().has_value());
  auto stepped = f.step();
  ASSERT_TRUE(stepped.has_value());
  const auto step = records_of<sc::StepCommitted>(stepped->directory).at(0).step;
  // With a 31 by 21 canvas the centre is 15.5 by 10.5, so trigger coordinates are not rounded to
  // whole pixels.
  EXPECT_EQ(step.trigger.x, 15.5);
  EXPECT_EQ(step.trigger.y, 10.5);
}

TEST(DeviceSession, CapturesAreSpacedByAtLeast600Milliseconds) {
  const struct Case {
    std::chrono::milliseconds since_commit;
    std::chrono::milliseconds waited;
  } cases[] = {{0ms, 600ms}, {100ms, 500ms}, {599ms, 1ms}, {600ms, 0ms}, {5000ms, 0ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since_commit.count());
    DeviceFixture f;
    ASSERT_TRUE(f.select().has_value());
    ASSERT_TRUE(f.start().has_value());
    // From the initial scene's commit, then from the first step's.
    for (int step = 0; step < 2; ++step) {
      f.clock->sleep_for(c.since_commit);
      const auto before = f.clock->now();
      ASSERT_TRUE(f.step().has_value());
      // The step's wait shows up as the fixture clock advancing, so the difference measures it
      // exactly.
      EXPECT_EQ(f.clock->now() - before, c.waited);
    }
  }
}

TEST(DeviceSession, CommandsRefuseInTheWrongStatusAndChangeNothing) {
  using S = SmartCaptureStatus;
  using Command = Fallible<SmartCaptureSnapshot> (DeviceFixture::*)();
  const struct Case {
    // reach holds the commands that bring a fresh session to the case's status; each must succeed
    // itself.
    std::vector<Command> reach;  // after select
    Command command;
    S status;
    const char* message;
  } cases[] = {
      {{&DeviceFixture::start}, &DeviceFixture::start, S::Recording, "준비된 device 세션만 시작할 수 있습니다."},
      {{&DeviceFixture::start, &DeviceFixture::pause},
       &DeviceFixture::start,
       S::Paused,
       "준비된 device 세션만 시작할 수 있습니다."},
      {{}, &DeviceFixture::pause, S::Ready, "녹화 중인 device 세션만 일시정지할 수 있습니다."},
      {{&DeviceFixture::start, &DeviceFixture::pause},
       &DeviceFixture::pause,
       S::Paused,
       "녹화 중인 device 세션만 일시정지할 수 있습니다."},
      {{}, &DeviceFixture::resume, S::Ready, "일시정지된 device 세션만 계속할 수 있습니다."},
      {{&DeviceFixture::start}, &DeviceFixture::resume, S::Recording, "일시정지된 device 세션만 계속할 수 있습니다."},
      {{}, &DeviceFixture::step, S::Ready, "녹화 중일 때만 device Step을 만들 수 있습니다."},
      {{&DeviceFixture::start, &DeviceFixture::pause},
       &DeviceFixture::step,
       S::Paused,
       "녹화 중일 때만 device Step을 만들 수 있습니다."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    DeviceFixture f;
    ASSERT_TRUE(f.select().has_value());
    for (const Command reach : c.reach) ASSERT_TRUE((f.*reach)().has_value());
    // Journal text, told events, device calls and clock are all taken before the refused command,
    // so the checks below prove a refusal writes, tells, captures and waits for nothing.
    const auto before = f.snapshot();
    const std::string journal = slurp(before->directory + "/journal.jsonl");
    const auto told = f.recorder->events().size();
    const auto captures = f.device.calls().size();
    const auto ticks = f.clock->now();

    auto refused = (f.*c.command)();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SmartCaptureFailure::invalid_state(c.message));
    EXPECT_EQ(f.snapshot(), before);
    // This confirms that the reach commands actually produced the status the case claims to test.
    EXPECT_EQ(before->status, c.status);
    EXPECT_EQ(slurp(before->directory + "/journal.jsonl"), journal);
    EXPECT_EQ(f.recorder->events().size(), told);
    EXPECT_EQ(f.device.calls().size(), captures);
    EXPECT_EQ(f.clock->now(), ticks);
  }
}

TEST(DeviceSession, WithoutASessionEveryCommandButSelectIsRefused) {
  DeviceFixture f;
  const std::pair<const char*, Fallible<SmartCaptureSnapshot> (DeviceFixture::*)()> commands[] = {
      {"start", &DeviceFixture::start}, {"pause", &DeviceFixture::pause},       {"resume", &DeviceFixture::resume},
      {"step", &DeviceFixture::step},   {"finalize", &DeviceFixture::finalize},
  };
  // The second round shows that a finalized session leaves the manager as empty as before the
  // first one.
  for (int round = 0; round < 2; ++round) {  // before the first session, then after one finalized
    for (const auto& [name, command] : commands) {
      auto refused = (f.*command)();
      ASSERT_FALSE(refused.has_value()) << name;
      EXPECT_EQ(refused.error(), SmartCaptureFailure::invalid_state("활성 device 세션이 없습니다.")) << name;
    }
    EXPECT_FALSE(f.snapshot().has_value());
    ASSERT_TRUE(f.select().has_value());
    ASSERT_TRUE(f.finalize().has_value());  // straight from "ready": one asset, no step
  }
  // Only the two selects captured: refused commands and finalize run no device tool.
  EXPECT_TRUE(f.device.calls().size() == 2U);
  // Each session finalized from "ready" has just its initial scene and no steps.
  for (const auto& dir : f.sessions()) {
    const auto manifest = nlohmann::json::parse(slurp(dir / "manifest-v1.json"));
    EXPECT_EQ(manifest["assets"].size(), 1U);
    EXPECT_EQ(manifest["steps"].size(), 0U);
  }
}

TEST(DeviceSession, DeviceErrorsBecomeTheirFailureRecords) {
  using K = cd::DeviceCaptureError::Kind;
  const struct Case {
    cd::DeviceCaptureError error;
    SmartCaptureFailure failure;
  } cases[] = {
      {{K::NotAvailable, {}}, {"target_closed", "device is not available", "choose_again"}},
      {{K::CommandFailed, "error: closed"}, {"capture_failed", "device command failed: error: closed", "retry"}},
      {{K::InvalidScreenshot, "not a PNG"}, {"capture_failed", "invalid screenshot: not a PNG", "retry"}},
      {{K::AdbNotFound, {}}, {"capture_failed", "Android SDK platform-tools/adb를 찾을 수 없습니다", "retry"}},
      {{K::Io, "Broken pipe (os error 32)"},
       {"capture_failed", "device I/O failed: Broken pipe (os error 32)", "retry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.message);
    // Only NotAvailable maps to target_closed with choose_again; every other kind becomes
    // capture_failed with retry, and the message is the error's display text.
    EXPECT_EQ(device_failure(c.error), c.failure);

    // A select that cannot capture creates nothing, and the next one may go ahead.
    DeviceFixture f;
    // The queued failure is used by the next capture alone, which is why the select after it
    // succeeds.
    f.device.queue(base::fail(c.error));
    auto selected = f.select();
    ASSERT_FALSE(selected.has_value());
    EXPECT_EQ(selected.error(), c.failure);
    // A failed select leaves nothing behind, not even the captures root, and tells no event.
    EXPECT_FALSE(fs::exists(f.captures()));
    EXPECT_TRUE(f.recorder->events().empty());
    ASSERT_TRUE(f.select().has_value());

    // A step that cannot capture changes nothing; the next one works once the device is back.
    ASSERT_TRUE(f.start().has_value());
    const auto before = f.snapshot();
    const std::string journal = slurp(before->directory + "/journal.jsonl");
    f.device.queue(base::fail(c.error));
    auto stepped = f.step();
    ASSERT_FALSE(stepped.has_value());
    EXPECT_EQ(stepped.error(), c.failure);
    EXPECT_EQ(f.snapshot(), before);
    EXPECT_EQ(slurp(before->directory + "/journal.jsonl"), journal);
    // The failed step used up no asset or step number: the retry makes step 1 with asset 2.
    auto again = f.step();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->step_count, 1U);
    EXPECT_EQ(again->asset_count, 2U);
  }
}

TEST(DeviceSession, AFrameOfAnotherShapeIsLetterboxedIntoTheFirstCanvas) {
  DeviceFixture f;
  // The first frame, 20 by 40, fixes the canvas at select.
  f.device.set_frame(patterned_frame(20, 40));
  auto selected = f.select();
  ASSERT_TRUE(selected.has_value());
  ASSERT_TRUE(f.start().has_value());
  // A turned 40 by 20 frame must be fitted into the 20 by 40 canvas, while the source size is
  // still recorded as 40 by 20.
  const cd::DeviceFrame turned = patterned_frame(40, 20, 90);
  f.device.set_frame(turned);
  ASSERT_TRUE(f.step().has_value());
  const auto asset = records_of<sc::AssetCommitted>(selected->directory).at(1).asset;
  const auto placed = cd::normalize_frame(turned, 20, 40);
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(std::make_pair(asset.width, asset.height), std::make_pair(20U, 40U));
  EXPECT_EQ(asset.capture.source_pixel_size, (capture_domain::PixelSize{40, 20}));
  EXPECT_EQ(asset.capture.transform.scale, placed->scale);
  EXPECT_EQ(asset.capture.transform.offset_y, placed->offset_y);
  const auto image = platform::decode_png(slurp(fs::path(selected->directory) / asset.file_path));
  ASSERT_TRUE(image.has_value());
  // The stored pixels must equal normalize_frame's output for the same frame and canvas.
  EXPECT_EQ(image->rgba, placed->rgba);
}

// Lets a held capture go before the future that waits for it is dropped.
struct ReleaseOnExit {
  testing::ScriptedDevice& device;
  // A future from std::async blocks in its destructor, so if an assertion returns early, the held
  // capture would otherwise never finish and the test would hang.
  ~ReleaseOnExit() { device.release(); }
};

// The second select comes while the first is still capturing its initial scene.
TEST(DeviceSession, AnOverlappingSelectIsRefusedWhileTheFirstRuns) {
  DeviceFixture f;
  // The next capture blocks until release, and wait_until_held confirms that the worker thread has
  // reached it.
  f.device.hold_next();
  auto first = std::async(std::launch::async, [&] { return f.select(); });
  // Declared after the future, so it is destroyed first and releases the device before the
  // future's destructor waits.
  const ReleaseOnExit release_on_exit{f.device};
  ASSERT_TRUE(f.device.wait_until_held());
  auto second = f.select();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            SmartCaptureFailure::invalid_state("현재 device 세션을 완료한 뒤 새 대상을 선택해 주세요."));
  // The selection holds no lock while it captures.
  EXPECT_FALSE(f.snapshot().has_value());
  f.device.release();
  auto selected = first.get();
  ASSERT_TRUE(selected.has_value());
  // One device call in total: the refused select never reached the device.
  EXPECT_EQ(f.device.calls().size(), 1U);
  EXPECT_EQ(f.sessions().size(), 1U);
  EXPECT_EQ(f.snapshot(), *selected);
  // Once it is held, a select is refused the same way and runs no tool.
  auto third = f.select();
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message, "현재 device 세션을 완료한 뒤 새 대상을 선택해 주세요.");
  EXPECT_EQ(f.device.calls().size(), 1U);
}

// A second command waits for the one holding the session, and both see the session whole.
TEST(DeviceSession, ACommandWaitsForTheOneInProgress) {
  DeviceFixture f;
  ASSERT_TRUE(f.select().has_value());
  ASSERT_TRUE(f.start().has_value());
  // The step's capture is held, so the pause started next has to wait behind the step.
  f.device.hold_next();
  auto stepping = std::async(std::launch::async, [&] { return f.step(); });
  const ReleaseOnExit release_on_exit{f.device};
  ASSERT_TRUE(f.device.wait_until_held());
  auto pausing = std::async(std::launch::async, [&] { return f.pause(); });
  // The snapshot runs alongside the held step and the waiting pause.
  auto looking = std::async(std::launch::async, [&] { return f.snapshot(); });
  f.device.release();
  auto stepped = stepping.get();
  ASSERT_TRUE(stepped.has_value());
  ASSERT_TRUE(pausing.get().has_value());
  const auto seen = looking.get();
  ASSERT_TRUE(seen.has_value());
  // Either before the step or after it, never in the middle.
  EXPECT_TRUE(seen->step_count == 0U ? seen->asset_count == 1U : seen->asset_count == 2U);
  // The last told status is Paused, so the pause ran after the step finished.
  EXPECT_EQ(statuses_of(f.recorder->events()).back(), SmartCaptureStatus::Paused);
}

// A device that never answers holds its command, but never a snapshot: the snapshot is
// asked while the capture is held, and answers before it is let go.
TEST(DeviceSession, ASnapshotNeverWaitsForADeviceCommand) {
  // Both a select and a step are held in turn, because each one captures from the device.
  for (const bool stepping : {false, true}) {
    SCOPED_TRACE(stepping ? "a step" : "a select");
    DeviceFixture f;
    if (stepping) {
      ASSERT_TRUE(f.select().has_value());
      ASSERT_TRUE(f.start().has_value());
    }
    f.device.hold_next();
    auto command = std::async(std::launch::async, [&] { return stepping ? f.step() : f.select(); });
    const ReleaseOnExit release_on_exit{f.device};
    ASSERT_TRUE(f.device.wait_until_held());
    auto looking = std::async(std::launch::async, [&] { return f.snapshot(); });
    // The 30 second limit makes a snapshot that blocks fail the test instead of hanging it.
    ASSERT_EQ(looking.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the snapshot waited";
    const auto seen = looking.get();
    // While a select is held there is no session to see; while a step is held the session is seen
    // as it was before the step, with one asset.
    EXPECT_EQ(seen.has_value(), stepping);
    if (seen) {
      EXPECT_EQ(seen->asset_count, 1U);
    }
    f.device.release();
    ASSERT_TRUE(command.get().has_value());
    // Once released, the step adds its asset; a select still has only its initial scene.
    EXPECT_EQ(f.snapshot()->asset_count, stepping ? 2U : 1U);
  }
}

// A held or left-behind device session is an unfinished session like a desktop one.
TEST(DeviceSession, RecoveryListsKeepsAndDiscardsADeviceSession) {
  for (const bool keep : {true, false}) {
    DeviceFixture f;
    // The session is left paused and never finalized, so recovery must treat it as unfinished.
    auto selected = f.select({"iPhone-15", "iPhone 15", cd::DevicePlatform::Ios, cd::DeviceConnection::Simulator});
    ASSERT_TRUE(selected.has_value());
    ASSERT_TRUE(f.start().has_value());
    ASSERT_TRUE(f.step().has_value());
    ASSERT_TRUE(f.step().has_value());
    ASSERT_TRUE(f.pause().has_value());
    const std::string id = selected->session_id;

    auto listed = sc::recoverable_sessions(f.engine);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1U);
    EXPECT_EQ(listed->at(0),
              (sc::RecoverableSession{id, SmartCaptureStatus::Paused, 3, 2, selected->directory, false, false}));
    if (keep) {
      // Keeping the session writes its manifest from the journal and takes it off the recoverable
      // list.
      auto kept = sc::preserve_recovered_capture(f.engine, id, std::nullopt);
      ASSERT_TRUE(kept.has_value()) << kept.error().message;
      const auto manifest = nlohmann::json::parse(slurp(fs::path(selected->directory) / "manifest-v1.json"));
      EXPECT_EQ(manifest["source"], nlohmann::json({{"kind", "emulator"}, {"platform", "ios"}}));
      EXPECT_EQ(manifest["assets"][2]["producer"], "ios.simctl");
      EXPECT_EQ(manifest["steps"][1]["id"], "step-native-0001");
      EXPECT_TRUE(sc::recoverable_sessions(f.engine)->empty());
    } else {
      // Discarding the session removes its whole directory.
      ASSERT_TRUE(sc::discard_recovered_capture(f.engine, id, std::nullopt).has_value());
      EXPECT_FALSE(fs::exists(selected->directory));
    }
  }
}

}  // namespace
}  // namespace velotra_desktop_lib::device_capture
