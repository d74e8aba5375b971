// The dialog rules that need no display: file filter patterns, message kinds, and the answers a
// page gets for each way of leaving a dialog.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/api/dialog_rules.h"

namespace shell {
namespace {

using json = nlohmann::json;

// Each letter becomes a bracket pair of its lower and upper case, so "png" gives "*.[pP][nN][gG]";
// digits, "+", inner dots and non-ASCII bytes are copied unchanged, and "*" alone stays "*", a
// pattern for every name.
TEST(FileFilter, ExtensionsMatchInAnyLetterCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"png", "*.[pP][nN][gG]"},
      {".PNG", "*.[pP][nN][gG]"},  // a leading dot is dropped
      {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
      {"mp3", "*.[mM][pP]3"},
      {"*", "*"},
      {"c++", "*.[cC]++"},
      {"\xc3\xa9t\xc3\xa9", "*.\xc3\xa9[tT]\xc3\xa9"},  // UTF-8 bytes stand as they are
  };
  for (const auto& [extension, pattern] : cases) {
    auto r = extension_pattern(extension);
    ASSERT_TRUE(r.ok()) << extension << ": " << r.error().message;
    EXPECT_EQ(r.value(), pattern) << extension;
  }
}

TEST(FileFilter, RefusesWhatIsNoExtension) {
  // Messages are checked as substrings, so the first cases fix the whole quoted text and the rest
  // only the reason; the string built with an explicit length keeps its zero byte, which a plain C
  // string would cut off after "a".
  const std::pair<std::string, const char*> cases[] = {
      {"", "invalid file filter extension \"\": empty"},
      {".", "invalid file filter extension \".\": empty"},
      {"../x", "invalid file filter extension \"../x\": an extension names no folder"},
      {std::string("a\0b", 3), "an extension names no folder"},
      {"p?g", "invalid file filter extension \"p?g\": an extension holds no pattern characters"},
      {"[a]", "an extension holds no pattern characters"},
      {"*.txt", "an extension holds no pattern characters"},
  };
  for (const auto& [extension, message] : cases) {
    auto r = extension_pattern(extension);
    ASSERT_FALSE(r.ok()) << extension << " -> " << r.value();
    EXPECT_NE(r.error().message.find(message), std::string::npos) << r.error().message;
  }
}

// A good filter gives one pattern per extension, in the order given, each made as
// extension_pattern makes it.
TEST(FileFilter, AWholeFilterNeedsANameAndExtensionsThatAreAllValid) {
  auto images = filter_patterns({"Images", {"png", "JPG"}});
  ASSERT_TRUE(images.ok());
  EXPECT_EQ(images.value(), (std::vector<std::string>{"*.[pP][nN][gG]", "*.[jJ][pP][gG]"}));

  // Refusals are compared whole: a missing name and an empty list have messages of their own,
  // while one bad extension refuses the whole filter with that extension's own message.
  const std::pair<FileFilter, const char*> refused[] = {
      {{"", {"png"}}, "invalid file filter: it has no name"},
      {{"Images", {}}, "invalid file filter Images: it has no extension"},
      {{"Images", {"png", "a/b"}},
       "invalid file filter extension \"a/b\": an extension names no folder"},
  };
  for (const auto& [filter, message] : refused) {
    auto r = filter_patterns(filter);
    ASSERT_FALSE(r.ok()) << filter.name;
    EXPECT_EQ(r.error().message, message);
  }
}

TEST(MessageDialog, KindsByName) {
  EXPECT_EQ(message_kind("info").value(), MessageKind::Info);
  EXPECT_EQ(message_kind("warning").value(), MessageKind::Warning);
  EXPECT_EQ(message_kind("error").value(), MessageKind::Error);
  // Only the three lower-case names are kinds: a capital, an unknown word or a trailing blank all
  // get the same message that lists the accepted names.
  for (const char* name : {"", "Info", "question", "error "}) {
    auto r = message_kind(name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message,
              "invalid message kind \"" + std::string(name) + "\": info, warning or error");
  }
}

TEST(DialogAnswer, EachWayOfLeavingGivesThePagesAnswer) {
  struct Case {
    MessageButtons buttons;
    DialogOutcome outcome;
    json answer;
  };
  // Ok alone answers null however the dialog ends; with two buttons only Accepted gives true, and
  // Declined and Dismissed both give false, so a page cannot tell closing the dialog from choosing
  // No.
  const Case cases[] = {
      {MessageButtons::Ok, DialogOutcome::Accepted, nullptr},
      {MessageButtons::Ok, DialogOutcome::Dismissed, nullptr},
      {MessageButtons::YesNo, DialogOutcome::Accepted, true},
      {MessageButtons::YesNo, DialogOutcome::Declined, false},
      {MessageButtons::YesNo, DialogOutcome::Dismissed, false},
      {MessageButtons::OkCancel, DialogOutcome::Accepted, true},
      {MessageButtons::OkCancel, DialogOutcome::Declined, false},
      {MessageButtons::OkCancel, DialogOutcome::Dismissed, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_answer(c.buttons, c.outcome), c.answer)
        << static_cast<int>(c.buttons) << "/" << static_cast<int>(c.outcome);

  // With several allowed, the answer is an array even for one path; otherwise it is that path as a
  // string; Dismissed gives null either way, and so does Accepted with no paths.
  const std::vector<std::string> two = {"/home/u/a.txt", "/home/u/b.txt"};
  EXPECT_EQ(file_answer(DialogOutcome::Accepted, two, true), json(two));
  EXPECT_EQ(file_answer(DialogOutcome::Accepted, {"/home/u/a.txt"}, false), json("/home/u/a.txt"));
  EXPECT_EQ(file_answer(DialogOutcome::Accepted, {"/home/u/a.txt"}, true),
            json(std::vector<std::string>{"/home/u/a.txt"}));
  EXPECT_EQ(file_answer(DialogOutcome::Dismissed, {}, true), json(nullptr));
  EXPECT_EQ(file_answer(DialogOutcome::Dismissed, {}, false), json(nullptr));
  EXPECT_EQ(file_answer(DialogOutcome::Accepted, {}, false), json(nullptr));
}

}  // namespace
}  // namespace shell
