// One step's screenshot as the engine commits it: mask, PNG encode, durable write, SHA-256
// and both journal appends, on each image of the PNG corpus (bench/png_corpus.hpp), with our
// encoder ("ours", the engine's) and the libspng encoder the engine had before ("before",
// kept here only to compare); then the frame signature of an 8 MB frame. At the end, the
// whole step before and after per image, then rounds in which the two take turns on each
// image, the median of the rounds' before/ours last.
// Run: build/main/bench/bench_commit [--rounds=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "capture_macos/fake_backend.hpp"
#include "capture_macos/selection.hpp"
#include "median_reporter.hpp"
#include "platform/digest.hpp"
#include "platform/durable.hpp"
#include "platform/png.hpp"
#include "png_corpus.hpp"
#include "ratio.hpp"
#include "smart_capture/asset_commit.hpp"
#include "smart_capture/files.hpp"
#include "test_tools/temp_dir.hpp"

namespace {

namespace sc = velotra_desktop_lib::smart_capture;
namespace cm = capture_macos;

using Encoder = std::string (*)(const cm::MacCapturedFrame&);

std::string encode_ours(const cm::MacCapturedFrame& f) {
  auto png = platform::encode_png(f.pixels, f.width, f.height);
  return png ? std::move(*png) : std::string();
}

std::string encode_before(const cm::MacCapturedFrame& f) {
  return bench::encode_spng_before(platform::RgbaImage{f.width, f.height, f.pixels});
}

// Steps of one image committed one after another into one scratch session directory.
class Committer {
 public:
  Committer(const bench::CorpusImage& c, Encoder encode)
      : image_(c.image),
        encode_(encode),
        frame_{0, 0, static_cast<double>(c.image.width), static_cast<double>(c.image.height)},
        selection_(fakes_.backends(), cm::WindowTarget{1}, 42, cm::fake::window_filter(1, frame_), c.image.width,
                   c.image.height, capture_domain::TargetKind::Window),
        remembered_(3) {
    for (std::size_t i = 0; i < remembered_.size(); ++i) {
      remembered_[i].bounds = cm::Rect{400.0 + 200.0 * static_cast<double>(i), 300, 180, 28};
      remembered_[i].sensitive = true;
    }
    std::filesystem::create_directories(scratch_.path() / "assets");
  }

  // The PNG's size, 0 when the step failed.
  std::size_t commit_one() {
    const std::uint32_t width = image_.width;
    const std::uint32_t height = image_.height;
    cm::MacCapturedFrame captured;
    captured.pixels = image_.rgba;
    captured.width = width;
    captured.height = height;
    captured.metadata.transform = {width, height, 1, 0, 0};
    captured.metadata.source_bounds = {0, 0, static_cast<double>(width), static_cast<double>(height)};
    captured.metadata.source_pixel_size = {width, height};
    const std::uint64_t masked = selection_.mask_sensitive_targets(captured, remembered_);
    const std::string png = encode_(captured);
    const auto path = scratch_.path() / "assets" / (capture_protocol::native_asset_id(n_) + ".png");
    if (png.empty() || !platform::atomic_write(fs_, path, png)) return 0;
    auto digest = platform::sha256_file(fs_, path);
    capture_protocol::NativeAsset asset;
    asset.id = capture_protocol::native_asset_id(n_);
    asset.sha256 = digest ? *digest : "";
    capture_protocol::NativeStep step;
    step.id = capture_protocol::native_step_id(n_);
    if (!sc::append_journal(fs_, journal_, sc::AssetCommitted{asset, masked}) ||
        !sc::append_journal(fs_, journal_, sc::StepCommitted{step})) {
      return 0;
    }
    ++n_;
    return png.size();
  }

 private:
  const platform::RgbaImage& image_;
  Encoder encode_;
  const cm::fake::FakeBackends fakes_;
  const cm::Rect frame_;
  cm::MacCaptureSelection selection_;
  std::vector<cm::SemanticTarget> remembered_;
  const test_tools::TempDir scratch_{"velotra-bench"};
  platform::LinuxFileSystem fs_;
  const std::filesystem::path journal_ = scratch_.path() / "journal.jsonl";
  std::uint64_t n_ = 0;
};

void commit_step_screenshot(benchmark::State& state, const bench::CorpusImage& c, Encoder encode) {
  Committer committer(c, encode);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = committer.commit_one();
    if (bytes == 0) state.SkipWithError("the step failed");
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_frame_signature_8mb(benchmark::State& state) {
  std::vector<std::uint8_t> frame(8u << 20);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 131u);
  for (auto _ : state) benchmark::DoNotOptimize(sc::frame_signature(frame));
}
BENCHMARK(BM_frame_signature_8mb)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::take_rounds_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const bench::CorpusImage& c : bench::corpus()) {
    for (const auto& [name, encode] :
         {std::pair{"before", Encoder{encode_before}}, std::pair{"ours", Encoder{encode_ours}}}) {
      const auto run = [&c, encode = encode](benchmark::State& state) { commit_step_screenshot(state, c, encode); };
      benchmark::RegisterBenchmark(("commit_step_screenshot/" + c.name + "/" + name).c_str(), run)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nwhole step (wall time)  before ms / bytes      ours ms / bytes   before/ours\n");
  for (const bench::CorpusImage& c : bench::corpus()) {
    const auto* before = reporter.find("commit_step_screenshot/" + c.name + "/before/real_time");
    const auto* ours = reporter.find("commit_step_screenshot/" + c.name + "/ours/real_time");
    if (before == nullptr || ours == nullptr) continue;
    std::printf("%-20s %8.1f / %8.0f %8.1f / %8.0f %8.2fx\n", c.name.c_str(), before->real_ms, before->bytes,
                ours->real_ms, ours->bytes, before->real_ms / ours->real_ms);
  }
  // Then the two take turns on each image, so that the machine's load falls on both alike.
  std::vector<double> ratios;
  for (const bench::CorpusImage& c : bench::corpus()) {
    Committer before(c, encode_before);
    Committer ours(c, encode_ours);
    const auto turns = bench::take_turns(
        rounds, [&] { before.commit_one(); }, [&] { ours.commit_one(); }, bench::Clock::Wall, 200);
    ratios.insert(ratios.end(), turns.ratios.begin(), turns.ratios.end());
  }
  const std::string over = "rounds over " + std::to_string(bench::corpus().size()) + " images";
  bench::print_ratio("step time with the encoder before", "step time with ours", bench::median(ratios), ratios.size(),
                     over.c_str());
  benchmark::Shutdown();
  return 0;
}
