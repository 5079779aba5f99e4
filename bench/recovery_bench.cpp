// bench_recovery [--cold] [WORK_DIR] [RUNS]: recoverable_sessions over 1, 3 and 10 unfinished
// sessions of 1920x1080 PNG assets, against the same work done plainly: OpenSSL's SHA-256 of
// the same files on as many threads, each reading its files in 64 KiB chunks through one
// buffer with plain read(2) (the yardstick). Beside them the limits of any listing: the same
// files read on those threads without hashing (what the page cache or the disk gives), SHA-256
// of bytes already in memory on those threads (what the hash gives), and sha256sum in one
// process for reference. Each layout is written under WORK_DIR (default /tmp) in a directory of
// its own, measured, and removed before the next, so the disk never holds more than the largest
// one (some 5.2 GB). The layouts are scaled to that: one session of 5,001 assets, three of
// 2,000, ten of 800; the figure that matters is GB/s of asset bytes, which does not depend on
// how the bytes are split into sessions.
//
// Warm (always): a first listing fills the page cache, then RUNS (3) rounds in which every
// contender takes its turn; each one's median, and the ratio of each round.
// Cold (only with --cold, as root): before every timed run the machine's whole page cache is
// dropped (sync, then 3 into /proc/sys/vm/drop_caches), which slows every other process on the
// machine until it has read its files again. Every listing must answer all sessions sound. The
// target is at least 3 GB/s warm on the default number of threads; it is reported as
// PASS / MISS, never failed on. The last line: the warm listing's speed over the yardstick's
// on as many threads, the median over the rounds of every layout.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/writer.hpp"
#include "platform/digest.hpp"
#include "platform/file_system.hpp"
#include "platform/png.hpp"
#include "platform/uuid.hpp"
#include "ratio.hpp"
#include "smart_capture/files.hpp"
#include "smart_capture/journal.hpp"
#include "smart_capture/recovery.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sc = velotra_desktop_lib::smart_capture;
namespace cp = capture_protocol;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr double kTargetGbPerSecond = 3.0;

struct Layout {
  int sessions;
  int assets_per_session;
};
constexpr Layout kLayouts[] = {{1, 5001}, {3, 2000}, {10, 800}};

// What this run wrote, removed however it ends.
fs::path g_written;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_recovery: %s\n", why.c_str());
  std::error_code ignored;
  if (!g_written.empty()) fs::remove_all(g_written, ignored);
  std::exit(1);
}

// A screenshot-like frame: flat panels, a little text-like detail, and a band of noise that
// brings the PNG to about the size of a 1920x1080 capture of busy content (some 650 KB). Hashing costs
// the same whatever the bytes are, so every asset has these.
std::string screenshot_png() {
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
  std::uint32_t seed = 0x9E3779B9u;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* px = &rgba[(std::size_t{y} * kWidth + x) * 4];
      std::uint8_t r = x < 280 ? 40 : 245, g = x < 280 ? 44 : 245, b = x < 280 ? 52 : 247;
      if (y % 24 < 12 && (x / 7) % 5 != 0 && x % 600 < 420) r = g = b = 60;  // lines of "text"
      if (y >= 700 && y < 792) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        r = static_cast<std::uint8_t>(seed);
        g = static_cast<std::uint8_t>(seed >> 8);
        b = static_cast<std::uint8_t>(seed >> 16);
      }
      px[0] = r;
      px[1] = g;
      px[2] = b;
      px[3] = 255;
    }
  }
  auto png = platform::encode_png(rgba, kWidth, kHeight);
  if (!png) die("encode: " + png.error());
  platform::release_png_encoder();
  return std::move(*png);
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) die("cannot write " + path.string());
}

// An unfinished recording as the engine leaves it: its header, every asset and the step
// between each two, still recording. Answers the asset paths relative to `captures`.
std::vector<std::string> write_session(const fs::path& captures, const std::string& png, const std::string& digest,
                                       int assets) {
  auto id = platform::new_uuid_v4();
  if (!id) die(id.error());
  const fs::path dir = captures / *id;
  fs::create_directories(dir / "assets");
  std::string journal;
  auto line = [&](const sc::JournalRecord& record) { journal += json::to_compact(record) + "\n"; };
  sc::SessionStarted header;
  header.session_id = *id;
  header.project_id = "bench";
  header.title = "Velotra bench";
  header.created_at = "2026-01-01T00:00:00.000Z";
  header.canvas = {kWidth, kHeight, 30};
  line(header);
  line(sc::StateChanged{sc::SmartCaptureStatus::Recording});
  std::vector<std::string> paths;
  for (int n = 0; n < assets; ++n) {
    cp::NativeAsset asset;
    asset.id = cp::native_asset_id(static_cast<std::uint64_t>(n));
    asset.sequence = static_cast<std::uint64_t>(n) + 1;
    asset.file_name = asset.id + ".png";
    asset.file_path = "assets/" + asset.file_name;
    asset.mime_type = "image/png";
    asset.width = kWidth;
    asset.height = kHeight;
    asset.sha256 = digest;
    asset.captured_at = header.created_at;
    write_file(dir / asset.file_path, png);
    paths.push_back(*id + "/" + asset.file_path);
    line(sc::AssetCommitted{asset, 0});
    if (n > 0) {
      cp::NativeStep step;
      step.id = cp::native_step_id(static_cast<std::uint64_t>(n) - 1);
      step.index = static_cast<std::uint32_t>(n - 1);
      step.step_type = cp::NativeStepType::Manual;
      step.before_asset_id = cp::native_asset_id(static_cast<std::uint64_t>(n) - 1);
      step.after_asset_id = asset.id;
      line(sc::StepCommitted{step});
    }
  }
  write_file(dir / std::string(sc::kJournalName), journal);
  return paths;
}

bool drop_caches() {
  ::sync();
  std::ofstream out("/proc/sys/vm/drop_caches");
  out << "3\n";
  return static_cast<bool>(out.flush());
}

// sha256sum of every path in one process, run in `cwd`, its output thrown away.
void sha256sum(const fs::path& cwd, const std::vector<std::string>& paths) {
  std::vector<char*> argv;
  std::string program = "sha256sum";
  argv.push_back(program.data());
  std::vector<std::string> args = paths;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) die("cannot start sha256sum");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("sha256sum failed");
}

// Each of `threads` threads takes the next of `paths` (relative to `root`) until none is left
// and hands `per_file` each one's descriptor.
template <typename PerFile>
void on_threads(unsigned threads, const fs::path& root, const std::vector<std::string>& paths, PerFile per_file) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<char> buffer(64 * 1024);
      for (std::size_t i = next++; i < paths.size(); i = next++) {
        const int fd = ::open((root / paths[i]).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 || !per_file(fd, buffer)) failed = true;
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (auto& w : workers) w.join();
  if (failed) die("a plain read or hash failed");
}

// The yardstick: OpenSSL's SHA-256 of every file, read in 64 KiB chunks.
void plain_sha256(unsigned threads, const fs::path& root, const std::vector<std::string>& paths) {
  on_threads(threads, root, paths, [](int fd, std::vector<char>& buffer) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (ssize_t n; ok && (n = ::read(fd, buffer.data(), buffer.size())) != 0;) {
      ok = n > 0 && EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  });
}

// The disk's (or the page cache's) limit: the same reads, nothing hashed.
void plain_read(unsigned threads, const fs::path& root, const std::vector<std::string>& paths) {
  on_threads(threads, root, paths, [](int fd, std::vector<char>& buffer) {
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) != 0;) {
      if (n < 0) return false;
    }
    return true;
  });
}

// The hash's limit: SHA-256 of `count` copies of `bytes` already in memory, in 64 KiB chunks.
void hash_in_memory(unsigned threads, const std::string& bytes, std::size_t count) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        for (std::size_t at = 0; at < bytes.size(); at += 64 * 1024) {
          EVP_DigestUpdate(ctx, bytes.data() + at, std::min<std::size_t>(64 * 1024, bytes.size() - at));
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(ctx, digest, &length);
        EVP_MD_CTX_free(ctx);
      }
    });
  }
  for (auto& w : workers) w.join();
}

double seconds(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Figures {
  double warm = 0;             // seconds
  std::optional<double> cold;  // seconds
};

}  // namespace

int main(int argc, char** argv) {
  bool cold = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cold") {
      cold = true;
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "usage: bench_recovery [--cold] [WORK_DIR] [RUNS]\n");
      return 2;
    } else {
      positional.push_back(arg);
    }
  }
  const fs::path work = !positional.empty() ? fs::path(positional[0]) : fs::temp_directory_path();
  const int runs =
      positional.size() > 1 ? std::max(1, static_cast<int>(std::strtol(positional[1].c_str(), nullptr, 10))) : 3;
  if (cold && ::geteuid() != 0) die("--cold drops the page cache, which needs root");
  const std::string png = screenshot_png();
  auto digest_bytes = platform::sha256({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
  if (!digest_bytes) die(digest_bytes.error());
  const std::string digest = platform::to_hex(*digest_bytes);

  auto disk = std::make_shared<platform::LinuxFileSystem>();
  const unsigned threads = sc::asset_hash_threads(*disk);
  std::printf("asset: %zu bytes; hashing threads: %u of %u hardware; %s\n", png.size(), threads,
              std::thread::hardware_concurrency(),
              cold ? "cold = the machine's page cache dropped before each run" : "warm only (cold with --cold)");
  std::printf("%-22s %9s %-18s %10s %9s %10s %9s\n", "layout", "GB", "what", "warm s", "warm GB/s", "cold s",
              "cold GB/s");

  bool all_met = true;
  std::vector<double> speedups;  // the yardstick's time over the listing's, one a warm round
  for (const Layout& layout : kLayouts) {
    std::string tmpl = (work / "velotra-recovery-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a directory under " + work.string());
    const fs::path root = tmpl;
    g_written = root;
    const fs::path captures = root / std::string(sc::kCapturesFolder);
    std::vector<std::string> paths;
    for (int s = 0; s < layout.sessions; ++s) {
      auto written = write_session(captures, png, digest, layout.assets_per_session);
      paths.insert(paths.end(), written.begin(), written.end());
    }
    const double gb = static_cast<double>(paths.size()) * static_cast<double>(png.size()) / 1e9;

    auto ctx = std::make_shared<sc::EngineContext>();
    ctx->files = disk;
    ctx->app_data_dir = [root]() -> base::Result<fs::path, std::string> { return root; };
    const sc::EngineContext& app = *ctx;
    auto listing = [&](unsigned n) {
      return [&app, &layout, n] {
        auto listed = sc::recoverable_sessions(app, n);
        if (!listed) die(listed.error().message);
        if (listed->size() != static_cast<std::size_t>(layout.sessions)) die("sessions missing from the listing");
        for (const auto& s : *listed) {
          if (s.corrupt) die("a sound session listed as corrupt");
        }
      };
    };
    const struct {
      std::string what;
      std::function<void()> run;
    } contenders[] = {
        {"listing, " + std::to_string(threads) + " threads", listing(threads)},
        {"OpenSSL, " + std::to_string(threads) + " threads", [&] { plain_sha256(threads, captures, paths); }},
        {"listing, 1 thread", listing(1)},
        {"OpenSSL, 1 thread", [&] { plain_sha256(1, captures, paths); }},
        {"read only, " + std::to_string(threads) + " thr", [&] { plain_read(threads, captures, paths); }},
        {"hash in memory, " + std::to_string(threads), [&] { hash_in_memory(threads, png, paths.size()); }},
        {"sha256sum", [&] { sha256sum(captures, paths); }},
    };
    constexpr std::size_t kContenders = std::size(contenders);
    constexpr std::size_t kYardstick = 1;

    // One round: every contender once, in an order that turns from round to round.
    auto round = [&](int r, bool drop) {
      std::vector<double> times(kContenders);
      for (std::size_t k = 0; k < kContenders; ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(r)) % kContenders;
        if (drop && !drop_caches()) die("cannot drop the page cache");
        times[i] = seconds(contenders[i].run);
      }
      return times;
    };
    std::vector<std::vector<double>> warm(kContenders);
    std::vector<std::vector<double>> dropped(kContenders);
    if (cold) {
      for (int r = 0; r < runs; ++r) {
        const auto times = round(r, true);
        for (std::size_t i = 0; i < kContenders; ++i) dropped[i].push_back(times[i]);
      }
    }
    contenders[0].run();  // fills the page cache
    for (int r = 0; r < runs; ++r) {
      const auto times = round(r, false);
      for (std::size_t i = 0; i < kContenders; ++i) warm[i].push_back(times[i]);
      speedups.push_back(times[kYardstick] / times[0]);
    }
    std::vector<Figures> figures(kContenders);
    for (std::size_t i = 0; i < kContenders; ++i) {
      figures[i].warm = bench::median(warm[i]);
      if (cold) figures[i].cold = bench::median(dropped[i]);
    }

    const std::string name =
        std::to_string(layout.sessions) + " x " + std::to_string(layout.assets_per_session) + " assets";
    for (std::size_t i = 0; i < std::size(contenders); ++i) {
      const Figures& f = figures[i];
      char cold_text[64] = "         -          -";
      if (f.cold) std::snprintf(cold_text, sizeof cold_text, "%10.3f %9.2f", *f.cold, gb / *f.cold);
      std::printf("%-22s %9.2f %-18s %10.3f %9.2f %s\n", i == 0 ? name.c_str() : "", gb, contenders[i].what.c_str(),
                  f.warm, gb / f.warm, cold_text);
    }
    const bool met = gb / figures[0].warm >= kTargetGbPerSecond;
    all_met = all_met && met;
    std::fflush(stdout);
    fs::remove_all(root);
    g_written.clear();
  }
  std::printf("%s warm listing at least %.1f GB/s on every layout\n", all_met ? "PASS" : "MISS", kTargetGbPerSecond);
  const std::string over = "warm rounds over " + std::to_string(std::size(kLayouts)) + " layouts";
  bench::print_ratio("listing speed", "OpenSSL SHA-256 speed on as many threads", bench::median(speedups),
                     speedups.size(), over.c_str());
  return 0;
}
