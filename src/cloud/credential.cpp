/*
 * Stores the cloud credential as one compact JSON keychain item and reads it back with checks.
 * read_text_record parses a JSON object whose listed keys must all be strings, and its errors give
 * only position and kind, never values. read_credential runs it over the keychain item, then
 * refuses a credential kept for another origin or holding bytes unfit for a header. Every failure
 * comes back as a local_io_failed error, including when there is no item.
 */
#include "cloud/credential.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "platform/secrets.hpp"

namespace velotra_desktop_lib::cloud {
namespace {

constexpr auto kStoredCredential = json::record<StoredCredential>(
    "struct StoredCredential", json::field("apiBaseUrl", &StoredCredential::api_base_url),
    json::field("apiToken", &StoredCredential::api_token), json::field("prefix", &StoredCredential::prefix));

// These must be the same keys in the same order as kStoredCredential's fields, because
// read_credential builds the struct from the returned values by index 0, 1, 2.
constexpr std::array<std::string_view, 3> kCredentialKeys = {"apiBaseUrl", "apiToken", "prefix"};

// The kind of a value without the value itself.
std::string_view kind_name(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Boolean: return "boolean";
    case json::Kind::Unsigned:
    case json::Kind::Negative: return "integer";
    case json::Kind::Float: return "floating point";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace

bool is_printable_ascii(std::string_view text) {
  for (const char c : text) {
    // char may be signed, in which case bytes 0x80 and up are negative and fail the first test.
    // Either way only 0x20 to 0x7E pass, and an empty text passes.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

base::Result<std::vector<std::string>, std::string> read_text_record(std::string_view text, std::string_view name,
                                                                     std::span<const std::string_view> keys) {
  auto doc = json::parse(text);
  // The parser's own texts quote what it last read.
  if (!doc) return base::fail(json::Error{"invalid JSON", doc.error().line, doc.error().column}.display());
  const json::Value root = doc->root();
  if (!root.is_object()) {
    return base::fail(root.error(fmt::format("invalid type: {}, expected {}", kind_name(root), name)).display());
  }
  std::vector<std::string> values(keys.size());
  std::vector<bool> seen(keys.size(), false);
  for (const json::Member& member : root.members()) {
    // Each member is compared with every key, and a member matching none is skipped. A key that
    // appears twice fails on its second appearance, even when both values are strings.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (member.key != keys[i]) continue;
      if (seen[i]) return base::fail(member.key_value.error(fmt::format("duplicate field `{}`", keys[i])).display());
      if (member.value.kind() != json::Kind::String) {
        return base::fail(
            member.value.error(fmt::format("invalid type: {}, expected a string", kind_name(member.value))).display());
      }
      seen[i] = true;
      values[i] = std::string(member.value.string());
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Missing keys are reported one at a time, at the object's end, in the order of keys.
    if (!seen[i]) return base::fail(root.error_at_end(fmt::format("missing field `{}`", keys[i])).display());
  }
  return values;
}

void write_json(json::Writer& out, const StoredCredential& credential) { kStoredCredential.write(out, credential); }

base::Result<StoredCredential, CloudError> read_credential(platform::SecretStore& secrets, const CloudConfig& config) {
  auto item = secrets.read(kCredentialAccount);
  if (!item) return base::fail(CloudError::io(std::move(item.error())));
  // No item is no credential, failing as the keychain's errors do: every caller reads any
  // failure as not connected.
  if (!*item) return base::fail(CloudError::io(platform::missing_secret_text(kCredentialAccount)));
  auto values = read_text_record(**item, "struct StoredCredential", kCredentialKeys);
  if (!values) return base::fail(CloudError::io(std::move(values.error())));
  StoredCredential credential{std::move((*values)[0]), std::move((*values)[1]), std::move((*values)[2])};
  // The token goes only where it was issued.
  if (credential.api_base_url != config.service_origin) {
    return base::fail(CloudError::io("the stored credential belongs to another service origin"));
  }
  // An empty prefix is allowed here; an empty token is not.
  if (credential.api_token.empty() || !is_printable_ascii(credential.api_token) ||
      !is_printable_ascii(credential.prefix)) {
    return base::fail(CloudError::io("the stored credential holds bytes that cannot be sent"));
  }
  return credential;
}

base::Result<void, CloudError> write_credential(platform::SecretStore& secrets, const StoredCredential& credential) {
  auto written = secrets.write(kCredentialAccount, json::to_compact(credential));
  if (!written) return base::fail(CloudError::io(std::move(written.error())));
  return {};
}

}  // namespace velotra_desktop_lib::cloud
