// A finished session of 200 screen-like 1920x1080 PNGs and 200 steps uploaded through
// DesktopCloudManager::upload to the loopback test web editor service, beside the floor: the
// same requests (same forms, JSON bodies, headers and order) sent by libcurl in one plain loop
// over one easy handle, with no validation, outbox or hashing. Each side runs in a child
// process of its own (this binary in a child mode), so its peak RSS is its own; a child that
// sets everything up and uploads nothing is the baseline. The two take turns round by round;
// the upload's time over curl's is taken within each round and the median of those ratios is
// the figure, printed last, after the target as PASS or MISS.
// Run: build/main/bench/bench_upload [--rounds=N] [--assets=N]
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "capture_protocol/session.hpp"
#include "cloud/credential.hpp"
#include "cloud/manager.hpp"
#include "cloud/outbox.hpp"
#include "cloud/upload.hpp"
#include "json/writer.hpp"
#include "platform/digest.hpp"
#include "platform/file_system.hpp"
#include "platform/memory_secret_store.hpp"
#include "platform/opener.hpp"
#include "platform/png.hpp"
#include "platform/uuid.hpp"
#include "ratio.hpp"
#include "screen_frame.hpp"
#include "testing/web_editor_service.hpp"

// posix_spawn hands this environment to every child unchanged, so the children see the same
// variables as the parent.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace cloud = velotra_desktop_lib::cloud;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The key prefix the test service is built with and the cloud manager is configured with; both
// must agree for the token to be accepted.
constexpr std::string_view kPrefix = "vlt_p_";
constexpr std::string_view kToken = "vlt_t_bench-upload-0123456789abcdef";
constexpr std::string_view kProjectId = "bench-upload";
// The upload may take at most 20% longer than the curl floor: a median round ratio of 1.12 passes,
// 1.25 misses.
constexpr double kOverheadTarget = 0.20;

// Elapsed time from a to b in milliseconds, fractional, so sub-millisecond requests still show.
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Thrown up to main, so the scratch directory and the service go with the stack.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

// A whole file, in one allocation when its size is known (not for /proc files).
std::string slurp(const fs::path& path) {
  // Failures go through die, so they unwind to main's handler instead of exiting on the spot.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path.string());
  struct stat st {};
  // One byte beyond the known size, so the final read that returns 0 has room and the buffer never
  // doubles: a 1000-byte file gets 1001 bytes, takes 1000, then reads 0 into the last byte. /proc
  // files report size 0 and start at 4096, doubling as they fill.
  std::string out(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    // An interrupted read is retried rather than taken as an error or as the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      die("cannot read " + path.string());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Drops the unused tail, so the string holds exactly the bytes read.
  out.resize(got);
  return out;
}

void spit(const fs::path& path, std::string_view bytes) {
  // Binary and truncating, so a PNG's bytes go out unchanged and a rewrite replaces the old file
  // whole.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked only after the write, which covers both a failed open and a failed
  // write.
  if (!out) die("cannot write " + path.string());
}

// ---- the session ------------------------------------------------------------------------

std::string asset_id(std::size_t i) {
  char buf[32];
  // Zero-padded to four digits, so asset 7 is "asset-0007". Ids then sort in index order up to the
  // 10000-asset cap that main allows.
  std::snprintf(buf, sizeof buf, "asset-%04zu", i);
  return buf;
}
std::string step_id(std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "step-%04zu", i);
  return buf;
}

// The common screen with its document, button and photo redrawn from the asset's own seed,
// so no two assets share their bytes and each compresses like a real screenshot.
std::string asset_png(std::size_t i) {
  bench::Frame f = bench::screen_frame();
  // A per-asset seed: asset 0 gets 7919 and asset 1 gets 15838. At the 10000-asset cap the product
  // stays far below 2^32, so every seed differs.
  std::uint32_t state = 7919U * static_cast<std::uint32_t>(i + 1);
  // A white document area is painted over the common screen before its text is drawn from the
  // seed.
  f.fill(300, 90, 1000, 900, 0xFFFFFF);
  bench::text_block(f, 330, 120, 940, 18, state);
  // The blue button moves 30 px per index and repeats every 20: asset 3 and asset 23 both put it
  // at x = 420.
  f.fill(330 + static_cast<std::uint32_t>(i % 20) * 30, 540, 300, 40, 0x2563EB);
  bench::text_block(f, 330, 610, 940, 16, state);
  bench::photo(f, 1340, 90, 540, 420, state);
  auto png = platform::encode_png(f.rgba(), bench::kWidth, bench::kHeight);
  if (!png) die("encode: " + png.error());
  return std::move(*png);
}

struct Template {
  // The upload removes the session directory, so each child works on a fresh copy of this one.
  fs::path dir;  // assets/, the manifest; copied afresh for every run, since the upload deletes it
  // The upload commands as JSON text; the parent writes them to a file that each child parses.
  std::string commands;
  std::uint64_t asset_bytes = 0;
  std::uint64_t largest_asset = 0;
};

// Builds the on-disk session and its commands. Assets are encoded in parallel first, then both
// JSON documents are assembled in index order.
Template make_session(const fs::path& dir, std::size_t count) {
  fs::create_directories(dir / "assets");
  std::vector<std::string> hashes(count);
  std::vector<std::uint64_t> sizes(count);
  // Workers claim indices from this shared counter, so each index is encoded by one thread only,
  // and hashes and sizes need no lock.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  std::mutex failed_lock;
  std::string failed;
  // Three encoding threads. A worker that throws stops taking indices, and the others drain the
  // rest.
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&] {
      try {
        for (std::size_t i = next++; i < count; i = next++) {
          const std::string png = asset_png(i);
          spit(dir / "assets" / (asset_id(i) + ".png"), png);
          auto digest = platform::sha256(
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
          hashes[i] = platform::to_hex(*digest);
          sizes[i] = png.size();
        }
      } catch (const std::exception& e) {
        const std::lock_guard hold(failed_lock);
        // Only the last failure message is kept; any failure at all aborts the session once every
        // worker has joined.
        failed = e.what();
      }
      // Each worker calls this when its loop ends, whether it finished or threw.
      platform::release_png_encoder();
    });
  }
  for (auto& t : workers) t.join();
  if (!failed.empty()) die(failed);

  // The manifest lists each asset with its path and hash, and each step's id; it is written into
  // the session directory.
  json manifest = {{"projectId", kProjectId}, {"assets", json::array()}, {"steps", json::array()}};
  json commands = {{"projectId", kProjectId},
                   {"project", {{"id", kProjectId}, {"title", "Quarterly report walkthrough"}, {"locale", "ko-KR"}}},
                   {"assets", json::array()},
                   {"steps", json::array()}};
  Template t{dir, {}, 0, 0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::string id = asset_id(i);
    const std::string path = "assets/" + id + ".png";
    manifest["assets"].push_back({{"id", id}, {"filePath", path}, {"sha256", hashes[i]}});
    manifest["steps"].push_back({{"id", step_id(i)}});
    // Every asset claims the full frame size at a pixel ratio of 1, which matches what asset_png
    // encodes.
    commands["assets"].push_back({{"assetId", id},
                                  {"filePath", path},
                                  {"fileName", id + ".png"},
                                  {"mimeType", "image/png"},
                                  {"width", bench::kWidth},
                                  {"height", bench::kHeight},
                                  {"cssWidth", bench::kWidth},
                                  {"cssHeight", bench::kHeight},
                                  {"devicePixelRatio", 1},
                                  {"sha256", hashes[i]},
                                  {"capturedAt", "2026-12-16T05:30:00Z"},
                                  {"producer", "desktop"},
                                  {"capture", {{"display", 0}, {"window", {{"title", "Report - Editor"}}}}}});
    // Each step points at the asset of the same index, and its target x moves with the index (step
    // 5 sits at 405), so no two steps are identical.
    commands["steps"].push_back({{"clientStepId", step_id(i)},
                                 {"title", "Click \"Save\" in the toolbar"},
                                 {"stepType", "click"},
                                 {"beforeAssetId", id},
                                 {"target", {{"x", 400 + i}, {"y", 560}, {"width", 300}, {"height", 40}}},
                                 {"expectedRevision", 0}});
    // The total size and the largest asset scale the memory figures the parent prints.
    t.asset_bytes += sizes[i];
    t.largest_asset = std::max(t.largest_asset, sizes[i]);
  }
  spit(dir / capture_protocol::kManifestName, manifest.dump());
  t.commands = commands.dump();
  return t;
}

// ---- the child modes --------------------------------------------------------------------

struct ChildArgs {
  // Only "curl" selects the libcurl floor; "upload" and "idle" both go to run_upload, which
  // separates them.
  std::string mode;  // "idle", "upload" or "curl"
  // The service's HTTPS origin, followed by the CA file that client and curl trust for it.
  std::string origin;
  std::string ca;
  // The captures root the manager works in, the copied session directory within it, and the
  // commands file.
  fs::path captures;
  fs::path session;
  fs::path commands;
};

// What a child prints for the parent, one "NAME VALUE" a line: "total" and one "req KIND" per
// request in ms, "hwm" in KiB, and for the upload its "validate", "delete", "fsync" and "read"
// time in ms.
void emit(const char* kind, double ms) { std::printf("req %s %.4f\n", kind, ms); }

// The real file system, with the moments the upload's own record is written: each outbox
// rename ends one request's record (the records go to disk behind their requests, so a
// request's row is the spacing of its record after the one before), and the outbox's first
// look-up ends the validation.
class TimedFileSystem final : public platform::FileSystem {
 public:
  // One time per rename onto the outbox file, in order. Each rename closes one request's record,
  // so there is one per request.
  std::vector<Clock::time_point> recorded;
  // Set only by the first status look-up of the outbox; the upload's validation counts as ending
  // there.
  std::optional<Clock::time_point> outbox_looked_up;
  // Overwritten by each remove_tree, so it holds the start of the last tree removal.
  std::optional<Clock::time_point> removal_started;
  // Time spent in sync and in read, summed over every call the upload makes through this object.
  double sync_ms = 0;
  double read_ms = 0;

  platform::Result<int> open_descriptor(const platform::Path& p, platform::OpenMode m) override {
    return real_.open_descriptor(p, m);
  }
  platform::Result<int> open_descriptor_beneath(const platform::Path& d, const platform::Path& r,
                                                platform::OpenMode m) override {
    return real_.open_descriptor_beneath(d, r, m);
  }
  platform::Result<void> write(int fd, std::string_view b) override { return real_.write(fd, b); }
  platform::Result<std::size_t> read(int fd, std::span<char> b) override {
    const auto began = Clock::now();
    auto r = real_.read(fd, b);
    read_ms += ms_between(began, Clock::now());
    return r;
  }
  platform::Result<void> sync(int fd) override {
    const auto began = Clock::now();
    auto r = real_.sync(fd);
    sync_ms += ms_between(began, Clock::now());
    return r;
  }
  platform::Result<void> truncate(int fd, std::uint64_t n) override { return real_.truncate(fd, n); }
  platform::Result<platform::FileStatus> status(int fd) override { return real_.status(fd); }
  platform::Result<void> close(int fd) override { return real_.close(fd); }
  platform::Result<bool> make_directory(const platform::Path& p) override { return real_.make_directory(p); }
  platform::Result<void> rename(const platform::Path& from, const platform::Path& to) override {
    auto r = real_.rename(from, to);
    // Rename is timed after it returns, and only when the destination's file name is the outbox
    // name.
    if (to.filename() == cloud::kOutboxName) recorded.push_back(Clock::now());
    return r;
  }
  platform::Result<void> remove_file(const platform::Path& p) override { return real_.remove_file(p); }
  platform::Result<void> remove_tree(const platform::Path& p) override {
    removal_started = Clock::now();
    return real_.remove_tree(p);
  }
  platform::Result<std::optional<platform::FileStatus>> link_status(const platform::Path& p) override {
    if (!outbox_looked_up && p.filename() == cloud::kOutboxName) outbox_looked_up = Clock::now();
    return real_.link_status(p);
  }
  platform::Result<std::optional<platform::FileStatus>> target_status(const platform::Path& p) override {
    return real_.target_status(p);
  }
  platform::Result<std::vector<platform::DirectoryEntry>> list_directory(const platform::Path& p) override {
    return real_.list_directory(p);
  }

 private:
  platform::LinuxFileSystem real_;
};

// Accepts reveal and URL requests and does nothing, so the upload can run without a desktop.
class NoOpener final : public platform::Opener {
 public:
  platform::Result<void> reveal(const platform::Path& /*file*/) override { return {}; }
  platform::Result<void> open_url(const std::string& /*url*/) override { return {}; }
};

// The upload side, and the idle baseline too. Both store a credential and build the manager the
// same way, so the idle child carries the same setup cost.
int run_upload(const ChildArgs& a, const cloud::CloudUploadCommands& commands) {
  auto secrets = std::make_shared<platform::fake::MemorySecretStore>();
  // The credential goes into an in-memory store under the service origin, holding the token and
  // its first 11 characters.
  if (!cloud::write_credential(*secrets, {a.origin, std::string(kToken), std::string(kToken.substr(0, 11))})) {
    die("credential");
  }
  cloud::DesktopCloudManager manager({a.origin, std::string(kPrefix), a.ca, false}, secrets,
                                     std::make_shared<NoOpener>());
  if (a.mode == "idle") {
    // One request through the same client, so TLS and libcurl's own state count here too.
    auto client = cloud::HttpClient::create(manager.config());
    if (!client) die("client: " + client.error());
    cloud::HttpRequest request;
    request.url = a.origin + "/api/projects/" + std::string(kProjectId);
    request.headers.push_back("Authorization: Bearer " + std::string(kToken));
    auto response = client->send(request, 1 << 20);
    if (!response || response->status != 404) die("the idle request was not answered 404");
    // Idle reports no work of its own; the parent uses it only for its peak RSS.
    std::printf("total 0\n");
    return 0;
  }
  TimedFileSystem files;
  const auto start = Clock::now();
  auto done = manager.upload({files, a.captures}, a.session.string(), commands);
  const auto end = Clock::now();
  if (!done) die("upload: " + done.error().code + " " + done.error().message);
  // One create and one finalize, plus one record per asset and per step: 200 assets and 200 steps
  // give 402 renames.
  const std::size_t expected = 2 + commands.assets.size() + commands.steps.size();
  if (files.recorded.size() != expected || !files.outbox_looked_up || !files.removal_started) {
    die("the upload wrote its outbox " + std::to_string(files.recorded.size()) + " times");
  }
  // Validation runs from the start to the first outbox look-up, and deletion from the last tree
  // removal to the end.
  std::printf("total %.4f\nvalidate %.4f\ndelete %.4f\nfsync %.4f\nread %.4f\n", ms_between(start, end),
              ms_between(start, *files.outbox_looked_up), ms_between(*files.removal_started, end), files.sync_ms,
              files.read_ms);
  // The first interval starts at the end of validation, so the create request is not charged with
  // it.
  Clock::time_point previous = *files.outbox_looked_up;
  for (std::size_t k = 0; k < files.recorded.size(); ++k) {
    // Labels follow the rename order: with 200 assets and 200 steps, record 0 is create, 1 to 200
    // are assets, 201 to 400 are steps, and 401 is finalize.
    const char* kind = k == 0                          ? "create"
                       : k <= commands.assets.size()   ? "asset"
                       : k + 1 < files.recorded.size() ? "step"
                                                       : "finalize";
    emit(kind, ms_between(previous, files.recorded[k]));
    previous = files.recorded[k];
  }
  return 0;
}

// Reports every byte as taken, so libcurl keeps going while the body is thrown away.
std::size_t discard(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) { return size * count; }

// The floor: what any client of this API has to do, and nothing the upload adds.
int run_curl(const ChildArgs& a, const cloud::CloudUploadCommands& commands) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // HTTPS only, no redirects, trusting only the service's CA file, as the app's client is set up.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CAINFO, a.ca.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
  // Each request sends its body from CURLOPT_POSTFIELDS with an explicit size, so binary PNG bytes
  // with zeros go out whole.
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // A POST must go out once: libcurl re-sends one whose reused connection died before an
  // answer, so a client that may not repeat a request opens a connection for each, as the app does.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  const std::string bearer = "Authorization: Bearer " + std::string(kToken);
  const std::string api = a.origin + "/api/projects";
  const std::string project = api + "/" + std::string(kProjectId);
  // Counts the requests that succeed. It is sent as expectedRevision, so the first asset carries
  // 1, after the create.
  std::uint64_t revision = 0;

  // Sends one POST and records its time from began. Callers take began before reading or building
  // the body, so that work counts too, as it does in the upload's records.
  auto post = [&](const char* kind, const std::string& url, const std::string& content_type, const std::string& body,
                  Clock::time_point began) {
    const std::string type_header = "Content-Type: " + content_type;
    curl_slist* headers = curl_slist_append(nullptr, bearer.c_str());
    headers = curl_slist_append(headers, type_header.c_str());
    // An empty Expect header stops libcurl from adding "Expect: 100-continue" to large bodies and
    // waiting for the interim reply.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The header list belongs to this call and is freed once the transfer is over.
    curl_slist_free_all(headers);
    // Both transport errors and any status outside 2xx end the run, because a floor that skipped a
    // request would be timed unfairly.
    if (rc != CURLE_OK || status < 200 || status > 299) {
      die(std::string(kind) + ": " + curl_easy_strerror(rc) + ", status " + std::to_string(status));
    }
    ++revision;
    emit(kind, ms_between(began, Clock::now()));
  };
  // Compact JSON, keys in byte order, as the service is sent them.
  auto object = [](const std::map<std::string, std::string>& members) {
    std::string out = "{";
    for (const auto& [key, value] : members) {
      if (out.size() > 1) out += ',';
      out += ::json::to_compact(key) + ':' + value;
    }
    return out + '}';
  };

  const auto start = Clock::now();
  post("create", api, "application/json", commands.project.text, start);
  for (const cloud::CloudAssetCommand& asset : commands.assets) {
    const auto began = Clock::now();
    // Each asset is read from disk inside its own request's time, as the upload reads it.
    const std::string bytes = slurp(a.session / asset.file_path);
    // RFC 2046 allows 70 characters: "velotra-" and 48 digits, as the app writes it.
    const std::string boundary = "velotra-" + platform::random_token()->substr(0, 48);
    std::string form;
    // Room for the file plus the text fields, so appending the PNG does not reallocate.
    form.reserve(bytes.size() + 4096);
    auto open = [&](std::string_view name) {
      form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"";
      form += name;
      form += '"';
    };
    // A plain form field: its header, a blank line, the value, then CRLF before the next boundary.
    auto field = [&](std::string_view name, const std::string& value) {
      open(name);
      form += "\r\n\r\n" + value + "\r\n";
    };
    field("assetId", asset.asset_id);
    field("clientUploadId", "desktop-" + asset.asset_id);
    field("width", std::to_string(asset.width));
    field("height", std::to_string(asset.height));
    field("cssWidth", std::to_string(asset.css_width));
    field("cssHeight", std::to_string(asset.css_height));
    field("devicePixelRatio", cloud::ratio_text(asset.device_pixel_ratio));
    field("mimeType", asset.mime_type);
    field("producer", asset.producer);
    field("capture", asset.capture.text);
    field("sha256", asset.sha256);
    field("capturedAt", asset.captured_at);
    field("expectedRevision", std::to_string(revision));
    // The file part comes last, with its own file name and content type, followed by the closing
    // boundary.
    open("file");
    form += "; filename=\"" + asset.file_name + "\"\r\nContent-Type: " + asset.mime_type + "\r\n\r\n";
    form += bytes;
    form += "\r\n--" + boundary + "--\r\n";
    post("asset", project + "/assets", "multipart/form-data; boundary=" + boundary, form, began);
  }
  for (const cloud::CloudStepCommand& step : commands.steps) {
    const auto began = Clock::now();
    std::map<std::string, std::string> members;
    // The step's other fields are copied as their JSON text. clientStepId and expectedRevision are
    // then overwritten, so the command's revision of 0 never reaches the service.
    for (const auto& [key, value] : step.rest) members.emplace(key, value.text);
    members.insert_or_assign("clientStepId", ::json::to_compact(step.client_step_id));
    members.insert_or_assign("expectedRevision", std::to_string(revision));
    post("step", project + "/steps", "application/json", object(members), began);
  }
  const auto began = Clock::now();
  // The finalize body carries only the revision, which by now counts every asset and step.
  post("finalize", project + "/finalize", "application/json", object({{"expectedRevision", std::to_string(revision)}}),
       began);
  std::printf("total %.4f\n", ms_between(start, Clock::now()));
  curl_easy_cleanup(c);
  return 0;
}

// Parses a leading decimal after any spaces or tabs and ignores what follows: "  12345 kB" gives
// 12345. Text with no digits gives nullopt.
std::optional<long> number_in(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// This process's own peak RSS in KiB. Not ru_maxrss: posix_spawn runs the child on the
// parent's memory until the exec, and the kernel folds that memory's peak into it.
long peak_rss_kib() {
  // Read with slurp: /proc reports size 0, so the 4096-byte start is used.
  std::istringstream status(slurp("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of "VmHWM:" and parses the kibibyte count; text it cannot parse
    // reads as 0.
    if (line.starts_with("VmHWM:")) return number_in(std::string_view(line).substr(6)).value_or(0);
  }
  die("no VmHWM");
}

// Child argv is: this binary, "--child", then mode, origin, CA file, captures, session and
// commands, eight in all.
int child_main(int argc, char** argv) {
  if (argc != 8) die("child: wrong arguments");
  const ChildArgs a{argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]};
  // The commands are parsed before the mode branches, so every mode, idle included, pays for the
  // parse in memory and time.
  auto commands = cloud::parse_upload_commands(slurp(a.commands));
  if (!commands) die("commands: " + commands.error());
  const int rc = a.mode == "curl" ? run_curl(a, *commands) : run_upload(a, *commands);
  // The peak is taken after the work, so it covers all of it. Printing to stdout sends it down the
  // parent's pipe.
  std::printf("hwm %ld\n", peak_rss_kib());
  return rc;
}

// ---- the parent -------------------------------------------------------------------------

struct Run {
  double total_ms = 0;
  double validate_ms = 0;
  double delete_ms = 0;
  // Time spent inside sync, summed.
  double fsync_ms = 0;  // the upload's outbox writes
  // Time spent inside read, summed.
  double read_ms = 0;   // the upload's reads: manifest, assets twice, outbox
  // User plus system CPU of the child, from wait4's resource usage.
  double cpu_ms = 0;
  double peak_rss_mib = 0;
  // Per request kind, the child's times in the order it printed them.
  std::map<std::string, std::vector<double>> requests;
};

// Runs this binary as a child with args, collects its printed lines into a Run, and dies unless it
// exits with status 0.
Run spawn_child(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto the child's stdout drops close-on-exec for that copy, so the write end survives the
  // exec only as stdout.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) die("spawn");
  std::string text;
  char buf[65536];
  // The whole output is drained before waiting, so a child that prints more than a pipe holds
  // cannot block.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      die("read");
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  // wait4 reaps this child alone and returns its resource usage, from which the CPU time comes.
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die("child " + args[2] + " failed");
  }
  Run run;
  // Converts a timeval to milliseconds: 1 s and 500000 µs give 1500.
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  run.cpu_ms = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  std::istringstream lines(text);
  // Words are read in whitespace-separated pairs. "req" takes a kind and a time, "hwm" takes KiB,
  // and total, validate, delete and fsync fill their fields; any other word, "read" included,
  // lands in read_ms.
  for (std::string word; lines >> word;) {
    if (word == "req") {
      std::string kind;
      double ms = 0;
      lines >> kind >> ms;
      run.requests[kind].push_back(ms);
    } else if (word == "hwm") {
      double kib = 0;
      lines >> kib;
      run.peak_rss_mib = kib / 1024.0;
    } else {
      double ms = 0;
      lines >> ms;
      (word == "total"      ? run.total_ms
       : word == "validate" ? run.validate_ms
       : word == "delete"   ? run.delete_ms
       : word == "fsync"    ? run.fsync_ms
                            : run.read_ms) = ms;
    }
  }
  return run;
}

// Nearest rank after sorting. For 5 values and q = 0.5 the index is 2, the middle one; for 200
// values and q = 0.95 it rounds 189.05 to 189. An empty list gives 0.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::lround(q * static_cast<double>(v.size() - 1)));
  return v[std::min(i, v.size() - 1)];
}
double median(const std::vector<double>& v) { return quantile(v, 0.5); }

struct Side {
  std::vector<Run> runs;
  // Collects one field from every run, chosen by a pointer to member, e.g. &Run::total_ms.
  std::vector<double> of(double Run::*field) const {
    std::vector<double> out;
    for (const Run& r : runs) out.push_back(r.*field);
    return out;
  }
  // Pools every run's samples of one request kind, so asset medians are taken over all assets in
  // all rounds.
  std::vector<double> requests(const std::string& kind) const {
    std::vector<double> out;
    for (const Run& r : runs) {
      if (auto it = r.requests.find(kind); it != r.requests.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    }
    return out;
  }
};

// The one project the service holds after a run.
json project_of(web_editor_service::Service& service) {
  // Anything other than exactly this one project ends the run, with a dump cut to 200 characters.
  json projects = service.projects();
  if (projects.size() != 1 || !projects.contains(kProjectId))
    die("the service holds " + projects.dump(0).substr(0, 200));
  return projects[std::string(kProjectId)];
}

// Builds one session template, then runs idle, upload and curl children against one service each
// round and prints the comparison.
int parent_main(int rounds, std::size_t count) {
  std::string tmpl = (fs::temp_directory_path() / "velotra-bench-upload-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place within the string's own buffer, which then names the new
  // directory.
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const fs::path scratch = tmpl;
  struct Cleanup {
    fs::path dir;
    // Runs on the way out of every exit from this function, including the exceptions die throws,
    // so the scratch directory goes too.
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{scratch};

  std::printf("making %zu assets and %zu steps...\n", count, count);
  std::fflush(stdout);
  const Template session = make_session(scratch / "template", count);
  const fs::path commands_file = scratch / "commands.json";
  spit(commands_file, session.commands);
  const fs::path captures = scratch / "captures";
  fs::create_directories(captures);

  // One service for all rounds; each run resets it and re-adds the token before its child starts.
  web_editor_service::Service service{std::string(kPrefix)};
  // The resolved path becomes the child's argv[0], while the spawn itself goes through
  // /proc/self/exe.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::map<std::string, Side> sides;
  std::optional<json> uploaded;
  int serial = 0;
  auto run = [&](const std::string& mode) {
    service.reset();
    service.add_token(std::string(kToken));
    // A new directory name for each run (s0, s1, ...), since the upload removes the session it was
    // given.
    const fs::path dir = captures / ("s" + std::to_string(serial++));
    fs::copy(session.dir, dir, fs::copy_options::recursive);
    sides[mode].runs.push_back(spawn_child({self, "--child", mode, service.https_origin(), service.ca_file(),
                                            captures.string(), dir.string(), commands_file.string()}));
    // Curl and idle leave their copy behind, so it is removed here for every mode.
    fs::remove_all(dir);
    if (mode == "idle") return;
    // Both sides leave the service holding the same finalized project, field for field.
    json project = project_of(service);
    if (!project["finalized"].get<bool>() || project["assets"].size() != count || project["steps"].size() != count) {
      die(mode + " left an unfinished project");
    }
    // The first finished upload or curl run sets the reference; every later one must match it
    // field for field.
    if (!uploaded) {
      uploaded = std::move(project);
    } else if (project != *uploaded) {
      die(mode + " sent other requests than the upload");
    }
  };
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d of %d\n", r + 1, rounds);
    std::fflush(stdout);
    // Idle runs every round, so its peak RSS has as many samples as the other sides.
    run("idle");
    // Alternating, so a drift of the machine's load falls on both sides alike.
    if (r % 2 == 0) {
      run("upload");
      run("curl");
    } else {
      run("curl");
      run("upload");
    }
  }

  const Side& up = sides["upload"];
  const Side& floor = sides["curl"];
  // The idle child's median peak is subtracted from both sides, so what remains is what uploading
  // adds.
  const double idle_rss = median(sides["idle"].of(&Run::peak_rss_mib));
  const double mib = 1024.0 * 1024.0;
  std::printf("\nsession: %zu assets (%.1f MiB, largest %.2f MiB, mean %.2f MiB), %zu steps; %d rounds, medians\n",
              count, static_cast<double>(session.asset_bytes) / mib, static_cast<double>(session.largest_asset) / mib,
              static_cast<double>(session.asset_bytes) / mib / static_cast<double>(count), count, rounds);
  std::printf("machine: %u cores, load %s\n", std::thread::hardware_concurrency(),
              slurp("/proc/loadavg").substr(0, 14).c_str());
  std::printf("\n%-28s %12s %12s %8s\n", "", "upload", "curl", "ratio");
  auto row = [](const char* name, double a, double b) {
    std::printf("%-28s %12.2f %12.2f %8.3f\n", name, a, b, b > 0 ? a / b : 0.0);
  };
  const double up_total = median(up.of(&Run::total_ms));
  const double floor_total = median(floor.of(&Run::total_ms));
  row("total (ms)", up_total, floor_total);
  for (const char* kind : {"create", "asset", "step", "finalize"}) {
    const auto a = up.requests(kind);
    const auto b = floor.requests(kind);
    row((std::string(kind) + " median (ms)").c_str(), median(a), median(b));
    // A p95 row appears only for kinds with more than one sample per round, assets and steps;
    // create and finalize give one each.
    if (a.size() > static_cast<std::size_t>(rounds))
      row((std::string(kind) + " p95 (ms)").c_str(), quantile(a, 0.95), quantile(b, 0.95));
  }
  std::printf("%-28s %12.2f %12s\n", "  validation (ms)", median(up.of(&Run::validate_ms)), "-");
  std::printf("%-28s %12.2f %12s\n", "  deletion (ms)", median(up.of(&Run::delete_ms)), "-");
  std::printf("%-28s %12.2f %12s\n", "  in fsync, all (ms)", median(up.of(&Run::fsync_ms)), "-");
  std::printf("%-28s %12.2f %12s\n", "  in read, all (ms)", median(up.of(&Run::read_ms)), "-");
  row("client CPU (ms)", median(up.of(&Run::cpu_ms)), median(floor.of(&Run::cpu_ms)));
  const double up_peak = median(up.of(&Run::peak_rss_mib)) - idle_rss;
  const double floor_peak = median(floor.of(&Run::peak_rss_mib)) - idle_rss;
  row("peak RSS over idle (MiB)", up_peak, floor_peak);
  // Peak over idle measured in largest assets: 30 MiB over idle with a 1.5 MiB largest asset
  // prints 20.00.
  std::printf("%-28s %12.2f %12.2f\n", "  in largest assets",
              up_peak * mib / static_cast<double>(session.largest_asset),
              floor_peak * mib / static_cast<double>(session.largest_asset));
  std::printf("%-28s %12.3f %12.3f\n", "  in the session's bytes",
              up_peak * mib / static_cast<double>(session.asset_bytes),
              floor_peak * mib / static_cast<double>(session.asset_bytes));
  std::printf("%-28s %12.2f\n", "idle child RSS (MiB)", idle_rss);

  // One create and one finalize plus one per asset and per step: 402 for 200 assets.
  const double requests = static_cast<double>(2 * count + 2);
  std::printf("%-28s %12.2f ms in all, %.3f ms a request\n", "upload minus curl", up_total - floor_total,
              (up_total - floor_total) / requests);

  std::vector<double> ratios;
  // Pairs the r-th upload run with the r-th curl run. Both come from the same round, so load that
  // drifts between rounds cancels.
  for (std::size_t r = 0; r < up.runs.size() && r < floor.runs.size(); ++r) {
    ratios.push_back(up.runs[r].total_ms / floor.runs[r].total_ms);
  }
  const double ratio = bench::median(ratios);
  // A median ratio of 1.12 prints +12.0% and PASS against the 20% target.
  std::printf("\nthe upload's own cost: %+.1f%% of curl's time, the median of the rounds (target < %.0f%%) %s\n",
              (ratio - 1) * 100, kOverheadTarget * 100, ratio - 1 < kOverheadTarget ? "PASS" : "MISS");
  bench::print_ratio("upload time", "plain libcurl time", ratio, ratios.size());
  return 0;
}

}  // namespace

// The try spans the whole body, so a die anywhere, in parent or child, ends in the handler below.
int main(int argc, char** argv) try {
  // The child mode is checked before the flags, since its arguments are not flags.
  if (argc > 1 && std::string_view(argv[1]) == "--child") return child_main(argc, argv);
  int rounds = 5;
  std::size_t count = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Both flag names are nine characters long, so the number starts at index 9. Shorter arguments
    // yield an empty view and no value.
    const auto value = number_in(arg.substr(std::min(arg.size(), std::size_t{9})));
    if (arg.starts_with("--rounds=") && value && *value > 0) {
      // Values are capped: "--rounds=500" runs 100 rounds, and assets are capped at 10000.
      rounds = static_cast<int>(std::min(*value, 100L));
    } else if (arg.starts_with("--assets=") && value && *value > 0) {
      count = static_cast<std::size_t>(std::min(*value, 10000L));
    } else {
      // Unknown arguments, and zero, negative or missing numbers, all end with the usage line.
      die("usage: bench_upload [--rounds=N] [--assets=N]");
    }
  }
  return parent_main(rounds, count);
} catch (const std::exception& e) {
  // A child that dies exits 1 here; its parent then sees the non-zero status and fails in turn.
  std::fprintf(stderr, "bench_upload: %s\n", e.what());
  return 1;
}
