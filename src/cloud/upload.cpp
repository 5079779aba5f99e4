#include "cloud/upload.hpp"

#include <charconv>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.hpp"
#include "cloud/credential.hpp"
#include "cloud/outbox.hpp"
#include "cloud/validation.hpp"
#include "json/writer.hpp"
#include "platform/file_system.hpp"
#include "platform/uuid.hpp"

namespace velotra_desktop_lib::cloud {

namespace {

// A boundary has 1 to 70 characters (RFC 2046); "velotra-" and 48 digits of a random token
// are 56, still far too many to turn up in an asset's bytes by chance or to be guessed.
constexpr std::size_t kBoundaryRandomDigits = 48;

bool is_tchar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// type "/" subtype, then parameters that stay on the header line.
bool is_media_type(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  std::size_t i = 0;
  for (; i < slash; ++i) {
    if (!is_tchar(text[i])) return false;
  }
  ++i;
  const std::size_t subtype = i;
  while (i < text.size() && is_tchar(text[i])) ++i;
  if (i == subtype) return false;
  if (i == text.size()) return true;
  return text[i] == ';' && is_printable_ascii(text.substr(i));
}

// A JSON object from members given as compact JSON texts, keys in ascending byte order.
std::string object_text(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    out += json::to_compact(key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

// The members of an object held as text, each written back compact and sorted.
std::map<std::string, std::string> members_of(const JsonText& object) {
  std::map<std::string, std::string> out;
  auto document = json::parse(object.text);
  if (!document || !document->root().is_object()) return out;
  for (const json::Member& member : document->root().members()) {
    auto text = read_json_text(member.value);
    if (text) out.insert_or_assign(std::string(member.key), std::move(text->text));
  }
  return out;
}

// The form's text fields and the file, in the order the service reads them.
class Form {
 public:
  explicit Form(std::string boundary) : boundary_(std::move(boundary)) {}
  void field(std::string_view name, std::string_view value) {
    open(name);
    body_ += "\r\n\r\n";
    body_ += value;
    body_ += "\r\n";
  }
  void file(std::string_view name, std::string_view file_name, std::string_view mime, std::string_view bytes) {
    // Room for the rest of the body at once: grown by doubling, every asset would be copied
    // once more and the body would hold twice its size.
    body_.reserve(body_.size() + bytes.size() + 3 * file_name.size() + name.size() + mime.size() +
                  2 * boundary_.size() + 128);
    open(name);
    body_ += "; filename=\"";
    for (char c : file_name) {
      if (c == '"') {
        body_ += "%22";
      } else if (c == '\r' || c == '\n') {
        body_ += c == '\r' ? "%0D" : "%0A";
      } else {
        body_ += c;
      }
    }
    body_ += "\"\r\nContent-Type: ";
    body_ += mime;
    body_ += "\r\n\r\n";
    body_ += bytes;
    body_ += "\r\n";
  }
  std::string finish() && {
    body_ += "--" + boundary_ + "--\r\n";
    return std::move(body_);
  }
  [[nodiscard]] std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  void open(std::string_view name) {
    body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"";
    body_ += name;
    body_ += '"';
  }
  std::string boundary_;
  std::string body_;
};

// One request of the upload: its route, the error code of its failure, and its body.
struct Request {
  std::string method;
  std::string path;  // under the credential's API base
  std::string_view code;
  std::optional<std::string> body;
  std::string content_type;
};

Request json_request(std::string path, std::string_view code, std::string body) {
  return {"POST", std::move(path), code, std::move(body), "application/json"};
}

// The upload's requests and the outbox that records what the service accepted.
class Upload {
 public:
  Upload(HttpClient client, StoredCredential credential, std::string project_id, platform::FileSystem& files,
         std::filesystem::path outbox_path, CloudOutbox outbox)
      : client_(std::move(client)),
        credential_(std::move(credential)),
        project_id_(std::move(project_id)),
        writer_(files, std::move(outbox_path)),
        outbox_(std::move(outbox)) {}

  [[nodiscard]] const CloudOutbox& outbox() const { return outbox_; }
  [[nodiscard]] std::string project_path() const { return "/api/projects/" + project_id_; }

  // The upload's retry policy, whole: a command sends each request once and never again
  // (the client keeps libcurl from resending one on its own), and any failure ends the
  // command. An accepted request is recorded in the outbox (`mark`, then the revision) before
  // the next goes out, its file flushed while that one is on its way, and the next command
  // resumes from the outbox file: a request applied without an answer, or whose record was
  // lost, goes out once more only from the next command, and the service takes that repeat as
  // the request it already holds. A failed request leaves the file with every record before
  // it.
  template <typename Mark>
  base::Result<void, CloudError> apply(Request request, Mark mark) {
    auto revision = send(std::move(request));
    if (!revision) {
      (void)writer_.finish();
      return base::fail(std::move(revision.error()));
    }
    mark(outbox_);
    outbox_.project_revision = *revision;
    return writer_.write(outbox_);
  }
  // The last record on disk.
  base::Result<void, CloudError> finish() { return writer_.finish(); }

 private:
  base::Result<std::uint64_t, CloudError> send(Request r) {
    HttpRequest request;
    request.method = std::move(r.method);
    request.url = credential_.api_base_url + r.path;
    request.headers.push_back("Authorization: Bearer " + credential_.api_token);
    if (r.body) request.headers.push_back("Content-Type: " + r.content_type);
    request.body = std::move(r.body);
    // What the service applied is told by the reply's head; its body plays no part.
    auto response = client_.send_for_headers(request);
    if (!response) return base::fail(CloudError::network(std::move(response.error().message)));
    if (response->status < 200 || response->status > 299) return base::fail(http_error(*response, r.code));
    return project_revision(*response);
  }

  HttpClient client_;
  StoredCredential credential_;
  std::string project_id_;
  OutboxWriter writer_;
  CloudOutbox outbox_;
};

// An asset's bytes read and checked on a thread of their own while the request before them is
// on its way: at most one asset more is held than the form being sent. The results come in
// the order the reads were started, so a failure ends the upload where it would without it.
class AssetRead {
 public:
  AssetRead() = default;
  AssetRead(const AssetRead&) = delete;
  AssetRead& operator=(const AssetRead&) = delete;
  ~AssetRead() { wait(); }

  void start(std::function<base::Result<std::string, CloudError>()> read) {
    wait();
    read_ = std::move(read);
    auto thread = base::spawn_named("velotra-cloud-asset", [this] { result_ = read_(); });
    if (thread) {
      thread_ = std::move(*thread);
    } else {
      result_ = read_();  // without a thread, read at once
    }
  }
  base::Result<std::string, CloudError> take() {
    wait();
    return std::move(result_);
  }

 private:
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::function<base::Result<std::string, CloudError>()> read_;
  base::Result<std::string, CloudError> result_;
  std::jthread thread_;
};

}  // namespace

std::string ratio_text(double ratio) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ratio, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

base::Result<std::uint64_t, CloudError> project_revision(const HttpResponse& response) {
  const CloudError missing{"missing_project_revision", "서버 응답에 project revision이 없습니다.", false};
  auto header = response.header("X-Project-Revision");
  if (!header) return base::fail(missing);
  std::string_view text = *header;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return base::fail(missing);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return base::fail(missing);
  return value;
}

CloudError http_error(const HttpResponse& response, std::string_view code) {
  const long status = response.status;
  return {std::string(code), "Velotra API 요청에 실패했습니다 (" + status_text(status) + ")",
          status == 429 || (status >= 500 && status <= 599)};
}

base::Result<CloudUploadSnapshot, CloudError> run_upload(const CloudConfig& config, platform::SecretStore& secrets,
                                                         const UploadPlace& place, std::string_view directory,
                                                         const CloudUploadCommands& commands) {
  auto credential = read_credential(secrets, config);
  if (!credential) return base::fail(CloudError{"not_connected", "Velotra 계정을 먼저 연결해 주세요.", false});
  auto validated = validate_upload_directory(place.files, place.captures_root, directory, commands);
  if (!validated) return base::fail(std::move(validated.error()));
  const std::string project_id = commands.target_project_id.value_or(commands.project_id);
  const std::filesystem::path outbox_path = validated->directory / kOutboxName;
  auto loaded = load_outbox(place.files, outbox_path, project_id);
  if (!loaded) return base::fail(std::move(loaded.error()));
  auto client = HttpClient::create(config);
  if (!client) return base::fail(CloudError::io(std::move(client.error())));
  Upload upload(std::move(*client), std::move(*credential), project_id, place.files, outbox_path, std::move(*loaded));
  const CloudOutbox& outbox = upload.outbox();
  const auto nothing = [](CloudOutbox&) {};

  if (!outbox.project_created) {
    std::string payload = commands.project.text;
    if (commands.target_project_id && commands.expected_revision) {
      auto members = members_of(commands.project);
      members.insert_or_assign("targetProjectId", json::to_compact(*commands.target_project_id));
      members.insert_or_assign("expectedRevision", std::to_string(*commands.expected_revision));
      payload = object_text(members);
    }
    auto created = upload.apply(json_request("/api/projects", "project_create_failed", std::move(payload)),
                                [](CloudOutbox& o) { o.project_created = true; });
    if (!created) return base::fail(std::move(created.error()));
  }
  if (!outbox.project_revision) {
    auto read = upload.apply({"GET", upload.project_path(), "project_revision_failed", std::nullopt, ""}, nothing);
    if (!read) return base::fail(std::move(read.error()));
  }
  std::vector<std::size_t> to_send;
  for (std::size_t i = 0; i < commands.assets.size(); ++i) {
    if (!outbox.uploaded_asset_ids.contains(commands.assets[i].asset_id)) to_send.push_back(i);
  }
  const auto read_asset = [&](std::size_t i) {
    return read_verified_asset(place.files, validated->assets[i], commands.assets[i].sha256);
  };
  AssetRead next;
  if (!to_send.empty()) next.start([&, i = to_send.front()] { return read_asset(i); });
  for (std::size_t k = 0; k < to_send.size(); ++k) {
    const CloudAssetCommand& asset = commands.assets[to_send[k]];
    auto bytes = next.take();
    if (!bytes) return base::fail(std::move(bytes.error()));
    if (k + 1 < to_send.size()) next.start([&, i = to_send[k + 1]] { return read_asset(i); });
    if (!is_media_type(asset.mime_type))
      return base::fail(CloudError::io("invalid media type for the asset's file part"));
    auto boundary = platform::random_token();
    if (!boundary) return base::fail(CloudError::io(std::move(boundary.error())));
    Form form("velotra-" + boundary->substr(0, kBoundaryRandomDigits));
    form.field("assetId", asset.asset_id);
    form.field("clientUploadId", "desktop-" + asset.asset_id);
    form.field("width", std::to_string(asset.width));
    form.field("height", std::to_string(asset.height));
    form.field("cssWidth", std::to_string(asset.css_width));
    form.field("cssHeight", std::to_string(asset.css_height));
    form.field("devicePixelRatio", ratio_text(asset.device_pixel_ratio));
    form.field("mimeType", asset.mime_type);
    form.field("producer", asset.producer);
    form.field("capture", asset.capture.text);
    form.field("sha256", asset.sha256);
    form.field("capturedAt", asset.captured_at);
    form.field("expectedRevision", std::to_string(*outbox.project_revision));
    form.file("file", asset.file_name, asset.mime_type, *bytes);
    std::string content_type = form.content_type();
    auto sent = upload.apply({"POST", upload.project_path() + "/assets", "asset_upload_failed",
                              std::move(form).finish(), std::move(content_type)},
                             [&](CloudOutbox& o) { o.uploaded_asset_ids.ids.insert(asset.asset_id); });
    if (!sent) return base::fail(std::move(sent.error()));
  }
  for (const CloudStepCommand& step : commands.steps) {
    if (outbox.uploaded_step_ids.contains(step.client_step_id)) continue;
    std::map<std::string, std::string> members;
    for (const auto& [key, value] : step.rest) members.emplace(key, value.text);
    members.insert_or_assign("clientStepId", json::to_compact(step.client_step_id));
    members.insert_or_assign("expectedRevision", std::to_string(*outbox.project_revision));
    auto sent = upload.apply(json_request(upload.project_path() + "/steps", "step_upload_failed", object_text(members)),
                             [&](CloudOutbox& o) { o.uploaded_step_ids.ids.insert(step.client_step_id); });
    if (!sent) return base::fail(std::move(sent.error()));
  }
  if (!outbox.finalized) {
    auto finalized =
        upload.apply(json_request(upload.project_path() + "/finalize", "finalize_failed",
                                  object_text({{"expectedRevision", std::to_string(*outbox.project_revision)}})),
                     [](CloudOutbox& o) { o.finalized = true; });
    if (!finalized) return base::fail(std::move(finalized.error()));
  }
  if (auto recorded = upload.finish(); !recorded) return base::fail(std::move(recorded.error()));

  CloudUploadSnapshot snapshot;
  snapshot.project_id = project_id;
  snapshot.marqen_url = config.service_origin + "/projects/" + project_id + "/edit";
  // The directory that was validated, never the request's text read again.
  if (auto removed = place.files.remove_tree(validated->directory); !removed) {
    return base::fail(CloudError::io(std::move(removed.error())));
  }
  snapshot.uploaded_assets = snapshot.total_assets = commands.assets.size();
  snapshot.uploaded_steps = snapshot.total_steps = commands.steps.size();
  snapshot.local_originals_deleted = true;
  return snapshot;
}

}  // namespace velotra_desktop_lib::cloud
