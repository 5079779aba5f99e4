#include "json/free_form.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FreeForm, KeysInByteOrderAndNumbersInOurForms) {
  const auto value = nlohmann::json::parse(
      R"({"b":1,"a":{"z":[1.5,-2,3.0],"Z":null},"\u00e9":"x","A":true,"_":1e16})");
  std::string out;
  json::Writer w(out);
  json::write_json(w, value);
  EXPECT_EQ(out, "{\"A\":true,\"_\":1e+16,\"a\":{\"Z\":null,\"z\":[1.5,-2,3.0]},\"b\":1,\"\xC3\xA9\":\"x\"}");
}

TEST(FreeForm, DeepNestingDoesNotRecurse) {
  constexpr int kDepth = 100000;
  std::string text(kDepth, '[');
  text.append(kDepth, ']');
  const auto value = nlohmann::json::parse(text);
  std::string out;
  json::Writer w(out);
  json::write_json(w, value);
  EXPECT_EQ(out, text);
}

}  // namespace
