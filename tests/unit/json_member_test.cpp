// Taking a page's bytes member out of an argument text without parsing it: the member found is the
// one a JSON parser gives, and anything that a parser might read otherwise is left to the parser.
#include "shell/sys/json_member.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace shell {
namespace {

TEST(PlainStringMember, FindsTheTopLevelStringOrLeavesTheTextToTheParser) {
  struct Case {
    const char* text;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {R"({"path":"/a","contents":"QUJD"})", "QUJD"},
      {R"( { "contents" : "" } )", ""},
      // Brackets, quotes and the key's name inside other members do not mislead it.
      {R"({"contents":"eA==","options":{"append":true,"x":["}",{"a":"\"contents\":"}]}})", "eA=="},
      {R"({"path":"contents\",\"contents\":\"no","contents":"eQ=="})", "eQ=="},
      {R"({"a":"\\","contents":"eg=="})", "eg=="},
      {R"({"a":[1,{"b":[]}],"contents":"MQ==","c":null})", "MQ=="},
      // Left to the parser: an escape in the value, a repeated or escaped key, a value that is
      // not a string, a member only in a nested object, a control character, text that is not
      // one object.
      {R"({"contents":"a\/b"})", std::nullopt},
      {R"({"contents":"QQ==","contents":"Qg=="})", std::nullopt},
      {R"({"cont\u0065nts":"QQ=="})", std::nullopt},
      {R"({"contents":[1,2]})", std::nullopt},
      {R"({"options":{"contents":"QQ=="}})", std::nullopt},
      {"{\"contents\":\"a\tb\"}", std::nullopt},
      {R"({"contents":"QQ=="} x)", std::nullopt},
      {R"({"contents":"QQ==)", std::nullopt},
      {R"(["contents","QQ=="])", std::nullopt},
      {R"({"path":"/a"})", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    const auto span = plain_string_member(text, "contents");
    ASSERT_EQ(span.has_value(), c.found.has_value());
    if (!span) continue;
    EXPECT_EQ(text.substr(span->begin, span->end - span->begin), *c.found);
    // What a parser reads from the same text.
    const auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed.at("contents").get<std::string>(), *c.found);
  }
}

}  // namespace
}  // namespace shell
