/*
 * Checks the URL parser three ways: against a table of inputs with their expected hrefs, against
 * its own output, and against a Node script used as an oracle. generated_inputs adds 400 random
 * mixes from a fixed seed. all_inputs puts the table first and the generated inputs after it, so
 * the round-trip test and the oracle test see one list in one order. as_getters turns a parsed Url
 * into the JSON shape the script prints, so each input needs only one equality check. The
 * remaining tests cover bad UTF-8 replacement, origins, form decoding and first_query_value.
 */
#include "web_url/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "test_tools/temp_dir.hpp"

namespace web_url {
namespace {

// One table row: href is the exact serialization expected from parse_url(input).
struct Case {
  std::string_view input;
  std::optional<std::string_view> href;  // none: the parser refuses it
};

// Every entry also goes through Node's URL, so a wrong expectation here shows as well.
constexpr Case kCases[] = {
    // Deep links: the scheme folds, the opaque host stays as written, the query is kept raw.
    {"velotra://import?targetProjectId=p_1.A-b&expectedRevision=7",
     "velotra://import?targetProjectId=p_1.A-b&expectedRevision=7"},
    {"VELOTRA://import?targetProjectId=a", "velotra://import?targetProjectId=a"},
    {"velotra://IMPORT?targetProjectId=a", "velotra://IMPORT?targetProjectId=a"},
    {"velotra://import?expectedRevision=%2B5&expectedRevision=+5",
     "velotra://import?expectedRevision=%2B5&expectedRevision=+5"},
    {"velotra://import?targetProjectId=a%20b&targetProjectId=b",
     "velotra://import?targetProjectId=a%20b&targetProjectId=b"},
    {"velotra://user:pw@pair:99/some/path?code=1&state=2#frag",
     "velotra://user:pw@pair:99/some/path?code=1&state=2#frag"},
    {"velotra:pair?code=1", "velotra:pair?code=1"},
    {"  VeLoTrA://x\t\n ", "velotra://x"},
    // What the old intake let through or left unfolded.
    {"velotra://a b", std::nullopt},
    {"https://", std::nullopt},
    {"http://exa mple.com/", std::nullopt},
    {"velotra://[::1", std::nullopt},
    {"https://EXAMPLE.com/", "https://example.com/"},
    // Opaque hosts and paths of other schemes.
    {"velotra://[::1]:8/", "velotra://[::1]:8/"},
    {"velotra://%zz%41/", "velotra://%zz%41/"},
    {"velotra://h/a b?c d#e f", "velotra://h/a%20b?c%20d#e%20f"},
    {"velotra://h/./x/../y", "velotra://h/y"},
    {"velotra://h/..", "velotra://h/"},  // Node 20: "velotra://h"
    {"velotra:/%2e%2E?x", "velotra:/?x"},
    {"velotra://", "velotra://"},
    {"velotra:///x", "velotra:///x"},
    {"velotra:/.//x", "velotra:/.//x"},
    {"velotra://:1/", std::nullopt},
    {"foo://a/x?'", "foo://a/x?'"},
    {"javascript:alert(1)", "javascript:alert(1)"},
    {"mailto:a@b.c?subject=x y", "mailto:a@b.c?subject=x%20y"},
    {"foo:\x01x\x7f", "foo:%01x%7F"},
    // The companion's origins; default ports drop, leading zeros do not make a port special.
    {"http://127.0.0.1:3000", "http://127.0.0.1:3000/"},
    {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", "chrome-extension://abcdefghijklmnopabcdefghijklmnop"},
    {"http://localhost:80/x", "http://localhost/x"},
    {"wss://a:443", "wss://a/"},
    {"ws://a:0443", "ws://a:443/"},
    {"http://a:65535/", "http://a:65535/"},
    {"http://a:65536/", std::nullopt},
    {"http://a:8x/", std::nullopt},
    // IPv4 in its number forms.
    {"http://0x7f.1/", "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "http://127.0.0.1/"},
    {"http://2130706433/", "http://127.0.0.1/"},
    {"http://4294967295/", "http://255.255.255.255/"},
    {"http://4294967296/", std::nullopt},
    {"http://1.2.3.4.5/", std::nullopt},
    {"http://1.256/", "http://1.0.1.0/"},
    {"http://256.1/", std::nullopt},
    {"http://foo.09/", std::nullopt},
    {"http://foo.0x/", std::nullopt},
    {"http://1.2.3.4./", "http://1.2.3.4/"},
    {"http://0x/", "http://0.0.0.0/"},
    {"http://09.1/", std::nullopt},
    // Domains: percent-decoded, lower-cased, forbidden code points refused.
    {"http://a%41.com/", "http://aa.com/"},
    {"http://a%2Fb/", std::nullopt},
    {"http://%zz/", std::nullopt},
    {"http://a_b$c-.com/", "http://a_b$c-.com/"},
    {"http://a<b/", std::nullopt},
    {"http://a^b/", std::nullopt},
    {"http://xn--bcher-kva.example/", "http://xn--bcher-kva.example/"},
    {"http://xn--/", std::nullopt},
    {"http://xn--a/", std::nullopt},
    {"http://xn--abc-/", "http://xn--abc-/"},
    {"http://xn---/", std::nullopt},
    {"http://a.XN--LS8H/", "http://a.xn--ls8h/"},
    // IPv6: compression, embedded IPv4, serialization.
    {"http://[1:0::0:0:1]/", "http://[1::1]/"},
    {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
    {"http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
    {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
    {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
    {"http://[1::2::3]/", std::nullopt},
    {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
    {"http://[::1.2.3]/", std::nullopt},
    {"http://[::1.2.3.04]/", std::nullopt},
    {"http://[::1]x/", std::nullopt},
    // User parts.
    {"http://user:pa:ss@a/", "http://user:pa%3Ass@a/"},
    {"http://us@er@a/", "http://us%40er@a/"},
    {"http://a:b@/", std::nullopt},
    {"http://@a/", "http://a/"},
    // Special paths: backslashes, missing slashes, dot segments in every spelling, encode sets.
    {"http:\\\\a\\b\\c", "http://a/b/c"},
    {"http:a/b", "http://a/b"},
    {"HTTP:/a/%2e%2E/b/%2e/c", "http://a/b/c"},
    {"http://a/b/../../../c", "http://a/c"},
    {"http://a/b?c d\"<>'`#e f\"<>`", "http://a/b?c%20d%22%3C%3E%27`#e%20f%22%3C%3E%60"},
    {"ws://a/x?'", "ws://a/x?%27"},
    {"http://a/{}^|`", "http://a/%7B%7D^|%60"},
    {"http://a/%FF%C3", "http://a/%FF%C3"},
    {"  \t http://a/\tb", "http://a/b"},
    // File URLs and their drive letters.
    {"file:///C:/../..", "file:///C:/"},
    {"file://C:/x", "file:///C:/x"},
    {"file://host/C:/x", "file://host/C:/x"},
    {"file://LOCALHOST/x", "file:///x"},
    {"file:c|/x", "file:///c:/x"},
    {"file:..", "file:///"},
    {"file:/\\\\x", "file:///x"},
    {"blob:https://a.com:8080/x", "blob:https://a.com:8080/x"},
    {"blob:file:///x", "blob:file:///x"},
    // Form pairs with bad escapes and bad UTF-8 once decoded.
    {"velotra://q?x=%FF%C3&y=%ED%A0%80&z=%E2%82&w=%F0%9F%98%80",
     "velotra://q?x=%FF%C3&y=%ED%A0%80&z=%E2%82&w=%F0%9F%98%80"},
    {"velotra://q?&&a&=x&a=b=c&%zz=%4+", "velotra://q?&&a&=x&a=b=c&%zz=%4+"},
    {"velotra://q/\xC3\xA9?\xED\x95\x9C#\xF0\x9F\x98\x80", "velotra://q/%C3%A9?%ED%95%9C#%F0%9F%98%80"},
    // IDNA is not run: Node gives xn--exmple-cua.com.
    {"http://ex%C3%A4mple.com/", std::nullopt},
    // No scheme.
    {"1velotra://x", std::nullopt},
    {"://x", std::nullopt},
    {"not a url", std::nullopt},
    {"", std::nullopt},
};

// Random mixes of the characters every state treats specially, after a scheme (or none),
// so that the oracle meets inputs nobody thought to write down. Fixed seed and length.
std::vector<std::string> generated_inputs() {
  // Scheme prefixes in mixed case, with one, two or no slashes, with backslashes, and with no
  // scheme or only whitespace. The pieces after them therefore land in special, non-special, file
  // and schemeless states.
  static constexpr std::string_view kHeads[] = {
      "http://",  "HTTPS://", "ws:",   "wss:\\\\",      "ftp:/", "file:", "file://", "FILE:///", "velotra://",
      "velotra:", "foo:/",    "blob:", "blob:https://", "sc://", "",      " ",       "\t"};
  // clang-format off
  static constexpr std::string_view kPieces[] = {
      "a", "B", "0", "1", "9", "255", "256", "0x", "0X1f", "017", "4294967295", "ffff", "1.2.3.4", ".", "..",
      "%2e", "%2E", "/", "\\", "//", "?", "#", "@", ":", ":80", ":443", "[", "]", "::", "::1", "%", "%41", "%zz",
      "%00", "%2B", "%20", "%3A", "%2F", "%C3%A9", "%FF", "+", "&", "=", " ", "\t", "\n", "\x01", "\x7f", "\"",
      "'", "<", ">", "`", "{", "}", "^", "|", "~", "$", "-", "_", ";", ",", "C:", "c|", "localhost", "\xC3\xA9",
      "\xED\x95\x9C", "\xF0\x9F\x98\x80"};
  // clang-format on
  std::mt19937 rng(20240611);
  // std::mt19937 is fully specified by the standard, so this seed yields the same 400 inputs on
  // every library and every run.
  std::vector<std::string> out;
  for (int i = 0; i < 400; ++i) {
    std::string input(kHeads[rng() % std::size(kHeads)]);
    // rng() % 13 gives 0 to 12 pieces. With zero pieces the head stands alone, e.g. "blob:" or "".
    for (auto pieces = rng() % 13; pieces > 0; --pieces) input += kPieces[rng() % std::size(kPieces)];
    out.push_back(std::move(input));
  }
  return out;
}

// Order matters: the oracle's answers are matched to inputs by index, so the table and generated
// parts must come out the same way each call.
std::vector<std::string> all_inputs() {
  std::vector<std::string> inputs;
  for (const auto& c : kCases) inputs.emplace_back(c.input);
  // Each call regenerates the list, and the fixed seed makes it identical every time.
  for (auto& g : generated_inputs()) inputs.push_back(std::move(g));
  return inputs;
}

// Our reading in the shape of the oracle's output (the URL getters and searchParams).
nlohmann::json as_getters(const std::optional<Url>& url) {
  // A refused input becomes JSON null, so it compares equal only to a null answer.
  if (!url) return nullptr;
  // An unset port reads as "", and host then carries no ":port" suffix.
  const std::string port = url->port ? std::to_string(*url->port) : "";
  const std::string hostname = url->host.value_or("");
  nlohmann::json params = nlohmann::json::array();
  // The query is read as form pairs, and each pair becomes a two-element array. An absent query is
  // read as "", which yields no pairs.
  for (const auto& [k, v] : parse_form_urlencoded(url->query.value_or(""))) params.push_back({k, v});
  return {
      {"href", url->href()},
      {"protocol", url->scheme + ":"},
      {"username", url->username},
      {"password", url->password},
      {"host", port.empty() ? hostname : hostname + ":" + port},
      {"hostname", hostname},
      {"port", port},
      {"pathname", url->path},
      {"search", url->query && !url->query->empty() ? "?" + *url->query : ""},
      {"hash", url->fragment && !url->fragment->empty() ? "#" + *url->fragment : ""},
      {"origin", url->origin()},
      {"params", params},
  };
}

// First, each table row must give its expected href or a refusal. Then every input that parses
// must reparse from its href to that same href, so serialization is a fixed point.
TEST(UrlParser, ReadsEachInputToItsHrefAndThatHrefToItself) {
  for (const auto& c : kCases) {
    const auto url = parse_url(c.input);
    // Comparing optionals means a refusal matches only std::nullopt, and a parse matches only the
    // exact string.
    EXPECT_EQ(url ? std::optional(url->href()) : std::nullopt, c.href) << c.input;
  }
  for (const auto& input : all_inputs()) {
    const auto url = parse_url(input);
    if (!url) continue;
    const auto again = parse_url(url->href());
    // ASSERT is used because again is dereferenced on the next line.
    ASSERT_TRUE(again) << input << " -> " << url->href();
    EXPECT_EQ(again->href(), url->href()) << input;
  }
}

// Invalid byte sequences in paths, queries, fragments and opaque paths become percent-encoded
// replacement characters. The expected hrefs fix how many replacements each sequence yields.
TEST(UrlParser, ReadsBytesThatAreNotUtf8AsReplacementCharacters) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"velotra://h/\xFF\xC3?\xED\xA0\x80", "velotra://h/%EF%BF%BD%EF%BF%BD?%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"foo:\xE2\x82#\xF0\x9F\x98", "foo:%EF%BF%BD#%EF%BF%BD"},
  };
  for (const auto& [input, href] : cases) {
    const auto url = parse_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->href(), href);
  }
  // In a host the same kind of byte is not replaced; the whole URL is refused.
  EXPECT_FALSE(parse_url("http://a\xFF/"));
}

// Writes every input to a temporary JSON file, runs the script under node on it, and compares each
// answer with as_getters at the same index. Two known divergences are tolerated, as the comment
// inside the loop describes.
TEST(UrlParser, AgreesWithNodeOnEveryField) {
  // The environment variable overrides the source directory compiled in as VELOTRA_URL_SOURCE_DIR.
  const char* root = std::getenv("VELOTRA_SOURCE_DIR");
  const std::string script = std::string(root ? root : VELOTRA_URL_SOURCE_DIR) + "/libs/web-url/testing/url_oracle.mjs";
  const auto inputs = all_inputs();
  test_tools::TempDir dir;
  test_tools::spit(dir / "inputs.json", nlohmann::json(inputs).dump());
  auto node = platform::run_process({"node", script, (dir / "inputs.json").string()});
  // Only a failed launch skips the test. A script that starts but exits badly fails it on the next
  // line.
  if (!node) GTEST_SKIP() << "no node: " << node.error();
  ASSERT_TRUE(node->succeeded()) << node->status_text() << "\n" << node->standard_error;
  const auto answers = nlohmann::json::parse(node->standard_output);
  // There must be one answer per input, or every index below would pair the wrong answer with the
  // wrong input.
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto url = parse_url(inputs[i]);
    const auto& theirs = answers[i];
    // An exact match passes at once; the tolerances below run only on a mismatch.
    if (as_getters(url) == theirs) continue;
    // Where Node 20 goes another way we keep ours:
    // - it runs a non-ASCII host through IDNA (it answers with an "xn--" label the input did
    //   not have, in the host or, for a blob URL, in the origin); we refuse the host;
    // - it leaves a non-special URL no path when "/.." empties it; the standard keeps "/".
    if (theirs.is_object()) {
      // The input is lower-cased first, so an "xn--" label already written in any case (e.g.
      // "XN--LS8H") does not count as the oracle's IDNA output.
      std::string lowered = inputs[i];
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // idna is set only when the oracle's hostname or origin contains an "xn--" that the input
      // lacks.
      const bool idna = lowered.find("xn--") == std::string::npos &&
                        (theirs["hostname"].get<std::string>() + theirs["origin"].get<std::string>()).find("xn--") !=
                            std::string::npos;
      if (idna && !url) continue;
      if (url && url->path == "/" && theirs["pathname"] == "") url->path.clear();
      auto ours = as_getters(url);
      // A blob URL whose inner host went through IDNA: our "null" origin takes the oracle's value,
      // and the other fields must still match.
      if (idna && ours.is_object() && ours["origin"] == "null") ours["origin"] = theirs["origin"];
      if (ours == theirs) continue;
    }
    // The input is parsed again, so the message shows our unadjusted reading. The input is
    // JSON-dumped so control bytes in it stay visible.
    EXPECT_EQ(as_getters(parse_url(inputs[i])).dump(), theirs.dump()) << "input: " << nlohmann::json(inputs[i]).dump();
  }
}

// Schemes and hosts are lower-cased and a default port is dropped. A blob URL takes its inner
// https URL's origin but gets "null" for ftp. File URLs and non-special schemes give "null".
TEST(UrlParser, OriginsAsTheCompanionComparesThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", "null"},
      {"HTTPS://Example.COM:443/x?y#z", "https://example.com"},
      {"http://[::FFFF:127.0.0.1]:3000", "http://[::ffff:7f00:1]:3000"},
      {"blob:https://a.com:8080/x", "https://a.com:8080"},
      {"blob:ftp://a/x", "null"},
      {"file:///x", "null"},
  };
  for (const auto& [input, origin] : cases) {
    const auto url = parse_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

// Pairs come out in input order. Empty pieces between '&' are dropped, and a piece without '='
// gets an empty value. Only the first '=' splits a piece. Bad escapes are kept as written. '+'
// becomes a space while "%2B" stays a plus. Invalid UTF-8 left after decoding becomes replacement
// characters.
TEST(FormUrlencoded, DecodesPairsInOrderWithPlusAsSpaceAndBadUtf8Replaced) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string_view, Pairs> cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"v=%2B5&v=+5", {{"v", "+5"}, {"v", " 5"}}},
      {"&&a&=x&", {{"a", ""}, {"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"%zz=%4", {{"%zz", "%4"}}},
      {"x=%FF%C3", {{"x", "\uFFFD\uFFFD"}}},
      {"x=%E2%82&y=%ED%A0%80", {{"x", "\uFFFD"}, {"y", "\uFFFD\uFFFD\uFFFD"}}},
      {"x=%F0%9F%98%80%C3%A9", {{"x", "\U0001F600\u00E9"}}},
      {"", {}},
  };
  for (const auto& [query, pairs] : cases) EXPECT_EQ(parse_form_urlencoded(query), pairs) << query;
}

// Only the first pair with a matching key counts. An escaped key matches its plain spelling, and a
// bare key gives "". A '?' inside the fragment starts no query, so no key is found there.
TEST(FirstQueryValue, OnlyTheFirstPairOfAKeyCountsAndKeysCompareDecoded) {
  struct Read {
    std::string_view input;
    std::string_view key;
    std::optional<std::string_view> value;
  };
  const Read cases[] = {
      {"velotra://import?targetProjectId=a&targetProjectId=b", "targetProjectId", "a"},
      {"velotra://import?targetProjectId=a%20b&targetProjectId=b", "targetProjectId", "a b"},
      {"velotra://import?expectedRevision=%2B5", "expectedRevision", "+5"},
      {"velotra://import?expectedRevision=+5", "expectedRevision", " 5"},
      {"velotra://import?target%50rojectId=x", "targetProjectId", "x"},
      {"velotra://import?targetProjectId", "targetProjectId", ""},
      {"velotra://import?other=1", "targetProjectId", std::nullopt},
      {"velotra://import", "targetProjectId", std::nullopt},
      {"velotra://import#?targetProjectId=x", "targetProjectId", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    // std::nullopt means the key is missing or there is no query at all.
    EXPECT_EQ(first_query_value(*url, c.key), c.value) << c.input;
  }
}

}  // namespace
}  // namespace web_url
