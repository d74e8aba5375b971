// Reading a page command's argument object into its record, and the reply text of every refusal.
#include "app/downloads/params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orsel {
namespace {

// Returns "(read)" on success, so a case that expected a refusal fails with visible text instead
// of an empty message.
std::string error_of_download(const std::string& args) {
  const auto r = read_download_file_args(args);
  return r ? "(read)" : r.error().message;
}

std::string error_of_binary(const std::string& args) {
  const auto r = read_download_file_by_binary_args(args);
  return r ? "(read)" : r.error().message;
}

// Every refusal message starts with this prefix; the cases hold only the part after it.
const std::string kDownload = "invalid args `params` for command `download_file`: ";
const std::string kBinary = "invalid args `params` for command `download_file_by_binary`: ";

TEST(DownloadFileArgs, ReadsBothForms) {
  const struct {
    const char* name;
    std::string args;
    std::string url;
    std::string filename;
  } cases[] = {
      {"object", R"({"params":{"url":"https://a.example/f.zip","filename":"f.zip"}})",
       "https://a.example/f.zip", "f.zip"},
      {"array form", R"({"params":["https://a.example/f.zip","f.zip"]})", "https://a.example/f.zip",
       "f.zip"},
      {"further members ignored",
       R"({"app":1,"params":{"filename":"f","Url":[1],"app":{},"url":"u"},"x":[[[]]]})", "u", "f"},
      {"empty file name", R"( {"params":{"url":"u","filename":""}} )", "u", ""},
      {"escapes resolved", R"({"params":["a\/b\u00e9\ud83d\ude00","\"q\""]})",
       "a/b\xC3\xA9\xF0\x9F\x98\x80", "\"q\""},
      // As a parsed object would hold them, the last of repeated keys counts.
      {"repeated params", R"({"params":5,"params":{"url":"u","filename":"f"}})", "u", "f"},
      {"repeated field", R"({"params":{"url":5,"filename":"f","url":"u"}})", "u", "f"},
  };
  for (const auto& c : cases) {
    const auto r = read_download_file_args(c.args);
    // ASSERT stops at the first case that fails, printing that case's name and the reader's
    // message.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.value().url, c.url) << c.name;
    EXPECT_EQ(r.value().filename, c.filename) << c.name;
  }
}

// Reasons follow a fixed order. A top level that is not an object, or is null, counts as missing
// params. A short array reports its length against 2 elements, but a long one first has its
// elements read, so [1,"f","x"] reports the integer and not the length. For a repeated key the
// last value is checked at the key's first position, so url's 3 is reported before filename's 2. A
// number beyond a double anywhere in the text refuses the whole call.
TEST(DownloadFileArgs, RefusalsNameTheirReason) {
  const struct {
    const char* name;
    std::string args;
    std::string reason;
  } cases[] = {
      {"no params", R"({"Params":{}})", "command download_file missing required key params"},
      {"argument not an object", R"([{"params":{}}])",
       "command download_file missing required key params"},
      {"argument null", "null", "command download_file missing required key params"},
      {"params null", R"({"params":null})",
       "invalid type: null, expected struct DownloadFileParams"},
      {"params a number", R"({"params":7})",
       "invalid type: integer `7`, expected struct DownloadFileParams"},
      {"empty array", R"({"params":[]})",
       "invalid length 0, expected struct DownloadFileParams with 2 elements"},
      {"one text", R"({"params":["u"]})",
       "invalid length 1, expected struct DownloadFileParams with 2 elements"},
      {"three texts", R"({"params":["u","f","x"]})",
       "invalid length 3, expected fewer elements in array"},
      {"number then two texts", R"({"params":[1,"f","x"]})",
       "invalid type: integer `1`, expected a string"},
      {"faulty second of three", R"({"params":["u",false,"x"]})",
       "invalid type: boolean `false`, expected a string"},
      {"Url for url", R"({"params":{"Url":"u","filename":"f"}})", "missing field `url`"},
      {"empty object", R"({"params":{}})", "missing field `url`"},
      {"url a list", R"({"params":{"url":["u"],"filename":"f"}})",
       "invalid type: sequence, expected a string"},
      {"first faulty member first", R"({"params":{"filename":{},"url":1}})",
       "invalid type: map, expected a string"},
      {"repeated key: last value, first place", R"({"params":{"url":1,"filename":2,"url":3}})",
       "invalid type: integer `3`, expected a string"},
      // Text that is no JSON at all gets the reader's own account, without a position.
      {"unterminated", R"({"params":{"url":"u")", "EOF while parsing an object"},
      {"text behind", R"({"params":["u","f"]} x)", "trailing characters"},
      {"empty", "", "EOF while parsing a value"},
      {"number beyond a double anywhere", R"({"x":[1e400],"params":["u","f"]})",
       "number out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of_download(c.args), kDownload + c.reason) << c.name;
  }
}

TEST(BinaryDownloadArgs, ReadsBytes) {
  const struct {
    std::string args;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {R"({"params":{"filename":"f","binary":[]}})", {}},
      {R"({"params":{"binary":[0, 255 ,-0],"filename":"f"}})", {0, 255, 0}},
      {R"({"params":["f",[1,2,3]]})", {1, 2, 3}},
      // The page bridge's bytes form, base64 text in an object of its own.
      {R"({"params":{"filename":"f","binary":{"$bytes":"AAH/gA=="}}})", {0, 1, 255, 128}},
      {R"({"params":["f", { "$bytes" : "" } ]})", {}},
      {R"({"params":{"binary":{"\u0024bytes":"AAH\/"},"filename":"f"}})", {0, 1, 255}},
      {R"({"params":["f",{"$bytes":[9],"$bytes":"AQI="}]})", {1, 2}},
  };
  for (const auto& c : cases) {
    const auto r = read_download_file_by_binary_args(c.args);
    ASSERT_TRUE(r) << c.args << ": " << r.error().message;
    EXPECT_EQ(r.value().filename, "f");
    EXPECT_EQ(r.value().binary, c.bytes) << c.args;
  }
}

// Integers outside 0..255 give "invalid value", while floats, even integral ones like 1.0 or 1e2
// shown as 100.0, give "invalid type". A $bytes object with bad base64 is "invalid value". An
// object whose $bytes is not text, or that has other members, or any other key, is treated as a
// plain map and refused as "expected a sequence".
TEST(BinaryDownloadArgs, RefusesAnythingButBytes) {
  const struct {
    const char* binary;  // the value of `binary`
    std::string reason;
  } cases[] = {
      {"[256]", "invalid value: integer `256`, expected u8"},
      {"[-1]", "invalid value: integer `-1`, expected u8"},
      {"[1,2,99999999999999999999999]",
       "invalid value: integer `99999999999999999999999`, expected u8"},
      {"[1.5]", "invalid type: floating point `1.5`, expected u8"},
      {"[1.0]", "invalid type: floating point `1.0`, expected u8"},
      {"[5.0]", "invalid type: floating point `5.0`, expected u8"},
      {"[1e2]", "invalid type: floating point `100.0`, expected u8"},
      {R"(["12"])", "invalid type: string \"12\", expected u8"},
      {"[null]", "invalid type: null, expected u8"},
      {"[true]", "invalid type: boolean `true`, expected u8"},
      {"[[1]]", "invalid type: sequence, expected u8"},
      {R"("AAEC")", "invalid type: string \"AAEC\", expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"({"$bytes":"AAE"})", R"(invalid value: string "AAE", expected base64 text in `binary`)"},
      {R"({"$bytes":"A*E="})", R"(invalid value: string "A*E=", expected base64 text in `binary`)"},
      {R"({"$bytes":"AB=="})", R"(invalid value: string "AB==", expected base64 text in `binary`)"},
      {R"({"$bytes":"AA\n=="})",
       R"(invalid value: string "AA\n==", expected base64 text in `binary`)"},
      {R"({"$bytes":[0,1]})", "invalid type: map, expected a sequence"},
      {R"({"$bytes":null})", "invalid type: map, expected a sequence"},
      {R"({"$bytes":"AA==","name":"f"})", "invalid type: map, expected a sequence"},
      {R"({"bytes":"AA=="})", "invalid type: map, expected a sequence"},
  };
  // Each binary text is spliced into an object after a valid filename, so only binary can cause
  // the refusal.
  for (const auto& c : cases) {
    EXPECT_EQ(
        error_of_binary(std::string(R"({"params":{"filename":"f","binary":)") + c.binary + "}}"),
        kBinary + c.reason)
        << c.binary;
  }

  // A three-element array reports its faulty second element before its length, while four
  // valid-looking elements report the length. Missing fields are checked filename first: {} names
  // filename, not binary.
  const struct {
    std::string args;
    std::string reason;
  } records[] = {
      {R"({"params":"a\"b\\c\n"})",
       R"(invalid type: string "a\"b\\c\n", expected struct BinaryDownloadParams)"},
      {R"({"params":[]})",
       "invalid length 0, expected struct BinaryDownloadParams with 2 elements"},
      {R"({"params":["f",[256],"x"]})", "invalid value: integer `256`, expected u8"},
      {R"({"params":["f",[],"x",4]})", "invalid length 4, expected fewer elements in array"},
      {R"({"params":{"binary":[]}})", "missing field `filename`"},
      {R"({"params":{}})", "missing field `filename`"},
      {R"({"params":{"filename":"f"}})", "missing field `binary`"},
      {R"({"binary":[],"filename":"f"})",
       "command download_file_by_binary missing required key params"},
  };
  for (const auto& c : records) {
    EXPECT_EQ(error_of_binary(c.args), kBinary + c.reason) << c.args;
  }
}

// Element i holds i % 256. The 99,991 stride is 151 mod 256, so the sampled values vary, and the
// last element is 1,999,999 % 256 = 127.
TEST(BinaryDownloadArgs, ReadsTwoMillionBytesWhole) {
  constexpr std::size_t kCount = 2'000'000;
  std::string args = R"({"params":{"filename":"big.bin","binary":[)";
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i) args += ',';
    args += std::to_string(i % 256);
  }
  args += "]}}";
  const auto r = read_download_file_by_binary_args(args);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r.value().binary.size(), kCount);
  for (std::size_t i = 0; i < kCount; i += 99'991) {
    EXPECT_EQ(r.value().binary[i], i % 256) << i;
  }
  EXPECT_EQ(r.value().binary.back(), (kCount - 1) % 256);
}

}  // namespace
}  // namespace orsel
