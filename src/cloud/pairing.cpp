/*
 * Trades a pairing code for an API credential. exchange_pairing_code posts
 * {"client":"desktop","pairingCode":…} as JSON to the service origin's /api/recorder/pair and
 * rejects any status outside 200 to 299. It then passes the body to read_exchange_response, which
 * requires string apiToken and prefix values in printable ASCII, with a non-empty token. The
 * stored credential takes its apiBaseUrl from the config, not from the reply.
 */
#include "cloud/pairing.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "cloud/http.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace velotra_desktop_lib::cloud {
namespace {

// Far above any real reply; a larger one is not read into memory.
constexpr std::size_t kMaxReply = 1024 * 1024;

// The order fixes the result positions: [0] is the token and [1] the prefix.
constexpr std::array<std::string_view, 2> kReplyKeys = {"apiToken", "prefix"};

struct ExchangeRequest {
  std::string client;
  std::string pairing_code;
};

constexpr auto kExchangeRequest =
    json::record<ExchangeRequest>("struct ExchangeRequest", json::field("client", &ExchangeRequest::client),
                                  json::field("pairingCode", &ExchangeRequest::pairing_code));

// Every body failure, from parsing or from the checks below, gets this leading text.
std::string decoding_error(std::string_view detail) { return "error decoding response body: " + std::string(detail); }

}  // namespace

base::Result<ExchangeResponse, std::string> read_exchange_response(std::string_view body) {
  auto values = read_text_record(body, "struct ExchangeResponse", kReplyKeys);
  if (!values) return base::fail(decoding_error(values.error()));
  ExchangeResponse reply{std::move((*values)[0]), std::move((*values)[1])};
  // An empty token is rejected, but an empty prefix passes the check below.
  if (reply.api_token.empty() || !is_printable_ascii(reply.api_token)) {
    return base::fail(decoding_error("apiToken is empty or not printable ASCII"));
  }
  if (!is_printable_ascii(reply.prefix)) return base::fail(decoding_error("prefix is not printable ASCII"));
  return reply;
}

// A failure to create the client is returned as its message, before any request is made.
base::Result<StoredCredential, std::string> exchange_pairing_code(const CloudConfig& config, std::string_view code) {
  auto client = HttpClient::create(config);
  if (!client) return base::fail(std::move(client.error()));
  std::string body;
  {
    json::Writer out(body);
    kExchangeRequest.write(out, ExchangeRequest{"desktop", std::string(code)});
  }
  HttpRequest request{
      "POST", config.service_origin + "/api/recorder/pair", {"Content-Type: application/json"}, std::move(body)};
  auto response = client->send(request, kMaxReply);
  if (!response) return base::fail(std::move(response.error().message));
  // Only a 2xx reply goes on, so 204 is read while 301 or 404 fails with a message carrying
  // status_text of the status.
  if (response->status < 200 || response->status > 299) {
    return base::fail("계정 연결에 실패했습니다 (" + status_text(response->status) + ")");
  }
  // A reply with no body is read as "", which fails decoding with the prefixed message.
  auto reply = read_exchange_response(response->body.value_or(""));
  if (!reply) return base::fail(std::move(reply.error()));
  return StoredCredential{config.service_origin, std::move(reply->api_token), std::move(reply->prefix)};
}

}  // namespace velotra_desktop_lib::cloud
