// The record reader's own rules, on record shapes that the program's records cannot reach.
#include "app/config/record_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace orsel::record {
namespace {

// A list of lists of any depth: each level takes one level of the depth counter.
bool read_nested(Reader& r) {
  return read_list(r, [&] { return read_nested(r); });
}

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(RecordReader, DepthCounterAllows127LevelsOfListsAndRecords) {
  for (const auto& [text, error] : std::initializer_list<std::pair<std::string, std::string>>{
           {nested(127), ""},
           {nested(128), "recursion limit exceeded at line 1 column 128"},
           // Closing gives the level back: siblings at the deepest level do not add up.
           {"[" + nested(126) + "," + nested(126) + "," + nested(126) + "]", ""},
           {"[" + nested(126) + "," + nested(127) + "]",
            "recursion limit exceeded at line 1 column 381"},
       }) {
    Reader r(text, Mode::Text);
    const bool ok = read_nested(r) && r.finish();
    EXPECT_EQ(ok ? "" : r.error_text(), error) << text.size();
  }

  // Records count as well: a record holding a list of records.
  static constexpr std::array<std::string_view, 1> kFields = {"next"};
  static constexpr Shape kNode{"Node", kFields};
  struct Node {
    static bool read(Reader& r) {
      return read_record(r, kNode,
                         [&](std::size_t) { return read_list(r, [&] { return read(r); }); });
    }
  };
  const auto chain = [](int records) {
    std::string t;
    for (int i = 0; i < records; ++i) t += i + 1 < records ? R"({"next":[)" : R"({"next":[]})";
    for (int i = 1; i < records; ++i) t += "]}";
    return t;
  };
  const std::string shallow = chain(63), too_deep = chain(64);
  Reader ok(shallow, Mode::Text);  // each record and its list: 126 levels
  EXPECT_TRUE(Node::read(ok) && ok.finish()) << ok.error_text();
  Reader deep(too_deep, Mode::Text);
  EXPECT_FALSE(Node::read(deep));
  EXPECT_EQ(deep.reason(), "recursion limit exceeded");

  // A value as a parser hands it over has no depth counter.
  const std::string very_deep = nested(1000);
  Reader value(very_deep, Mode::Value);
  EXPECT_TRUE(read_nested(value) && value.finish()) << value.error_text();
}

TEST(RecordReader, FoundValuesAreDescribedByKind) {
  const struct {
    std::string json;
    std::string found;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"-1", "integer `-1`"},
      {"123456789012345678901234567890", "integer `123456789012345678901234567890`"},
      {"1.5", "floating point `1.5`"},
      {"5.0", "floating point `5.0`"},
      {"1e2", "floating point `100.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"0.1", "floating point `0.1`"},
      {"1e-400", "floating point `0.0`"},
      {"1.7976931348623157e308", "floating point `1.7976931348623157e+308`"},
      {R"("a\"b\\c\n\t\u0001\u00e9")", R"(string "a\"b\\c\n\t\u0001é")"},
      {R"("\b\f\u007f/")", R"(string "\b\f\u007f/")"},  // a reader sees DEL
      {"[1,2]", "sequence"},
      {R"({"a":1})", "map"},
      // Long found values are cut after 200 characters (whole ones), with their length told.
      {"\"" + std::string(200, 'a') + "\"", "string \"" + std::string(200, 'a') + "\""},
      {"\"" + std::string(199, 'a') + "\\n\"", "string \"" + std::string(199, 'a') + "\\n\""},
      {"\"" + std::string(199, 'a') + "éz" + std::string(5000000, 'b') + "\"",
       "string \"" + std::string(199, 'a') + "é…\" (5000201 characters)"},
      {std::string(200, '7'), "integer `" + std::string(200, '7') + "`"},
      {"-" + std::string(300, '9'), "integer `-" + std::string(199, '9') + "…` (301 characters)"},
  };
  for (const auto& c : cases) {
    Reader r(c.json, Mode::Value);
    std::string found;
    ASSERT_TRUE(r.describe_next(found)) << r.error_text();
    EXPECT_EQ(found, c.found) << c.json.substr(0, 300);
  }
}

TEST(RecordReader, NumbersReadAsTheNearestDouble) {
  const struct {
    const char* json;
    double value;
  } cases[] = {
      {"1200", 1200.0}, {"-5", -5.0},
      {"0.1", 0.1},     {"18446744073709551616", 18446744073709551616.0},
      {"1e-400", 0.0},  {"1.7976931348623157e308", std::numeric_limits<double>::max()},
  };
  for (const auto& c : cases) {
    Reader r(c.json, Mode::Text);
    double v = 0;
    ASSERT_TRUE(read_f64(r, v)) << r.error_text();
    EXPECT_EQ(v, c.value) << c.json;
  }
  for (const char* huge : {"1e309", "-1e400",
                           "1"
                           "0000000000"
                           "0000000000"
                           "0000000000"
                           "e300"}) {
    Reader r(huge, Mode::Text);
    double v = 0;
    EXPECT_FALSE(read_f64(r, v));
    EXPECT_EQ(r.error_text(), "number out of range at line 1 column 1") << huge;
  }
}

}  // namespace
}  // namespace orsel::record
