#include "shell/sys/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

// The length of the character each text starts with; 0 where none starts. The text after the
// first character never changes the answer.
TEST(Utf8, CharacterLengthsAtTheBoundariesOfEachForm) {
  const struct {
    const char* name;
    std::string text;
    std::size_t length;
  } cases[] = {
      {"empty", "", 0},
      {"NUL", std::string(1, '\0'), 1},
      {"ASCII before a stray byte", "a\x80", 1},
      {"U+0080", "\xC2\x80", 2},
      {"U+07FF", "\xDF\xBF", 2},
      {"overlong two bytes", "\xC1\xBF", 0},
      {"U+0800", "\xE0\xA0\x80", 3},
      {"overlong three bytes", "\xE0\x9F\xBF", 0},
      {"U+D7FF", "\xED\x9F\xBF", 3},
      {"surrogate U+D800", "\xED\xA0\x80", 0},
      {"U+FFFF", "\xEF\xBF\xBF", 3},
      {"U+10000", "\xF0\x90\x80\x80", 4},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0},
      {"continuation byte alone", "\x80", 0},
      {"cut short", "\xE2\x82", 0},
      {"ASCII where a continuation is due",
       "\xE2\x82"
       "a",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_char_length(c.text), c.length);
    EXPECT_EQ(valid_utf8(c.text), c.length == c.text.size()) << "the text is that one character";
  }
}

TEST(Utf8, ATextIsValidOnlyWhenEveryCharacterIs) {
  EXPECT_TRUE(valid_utf8("r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC"));
  EXPECT_FALSE(valid_utf8("r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98"));  // the last one cut short
  EXPECT_FALSE(valid_utf8("ok \xED\xB0\x80 ok"));                 // a lone low surrogate inside
}

// A stream read in pieces: the pieces' texts joined (and the end's) are the stream's text, with
// characters split across pieces whole and U+FFFD for each maximal ill-formed run.
TEST(Utf8, PiecesOfAStreamBecomeWellFormedText) {
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string text;
  } cases[] = {
      {"two bytes split 1|1", {"a\xC3", "\xA9z"}, "a\xC3\xA9z"},
      {"three bytes split 1|2", {"\xE2", "\x82\xAC"}, "\xE2\x82\xAC"},
      {"three bytes split 2|1", {"x\xE2\x82", "\xAC"}, "x\xE2\x82\xAC"},
      {"four bytes over three pieces", {"\xF0\x9F", "\x98", "\x80!"}, "\xF0\x9F\x98\x80!"},
      {"empty pieces between", {"", "\xC3", "", "\xA9"}, "\xC3\xA9"},
      {"a byte that starts nothing", {"a\xFFz"}, "a" + bad + "z"},
      {"stray continuation bytes", {"\x80\x80"}, bad + bad},
      {"cut short, then ASCII in the next piece", {"\xE2\x82", "A"}, bad + "A"},
      {"a surrogate", {"\xED\xA0\x80"}, bad + bad + bad},
      {"overlong, split", {"\xE0", "\x80"}, bad + bad},
      {"cut short at the end of the stream", {"ok\xF0\x9F\x98"}, "ok" + bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Utf8Pieces stream;
    std::string text;
    for (const std::string& piece : c.pieces) {
      const std::string part = stream.next(piece);
      EXPECT_TRUE(valid_utf8(part));
      text += part;
    }
    text += stream.end();
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(stream.end(), "") << "the end is told once";
  }
}

}  // namespace
}  // namespace shell
