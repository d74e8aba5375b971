/*
 * Checks that download_message picks between the English texts and a second set of UTF-8 texts by
 * reading LANG at each call, that the expected texts have exact byte lengths, and that
 * toast_script wraps a message without changing it. LangGuard saves LANG when built and puts it
 * back when destroyed, so cases that set LANG do not leak into later tests.
 */
#include "app/downloads/messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/downloads/toast.h"

namespace orsel {
namespace {

// Puts LANG back as the test run had it.
class LangGuard {
 public:
  // Stores LANG only when it is set, so the destructor can tell an unset variable from one set to
  // any text, the empty text included.
  LangGuard() {
    if (const char* v = std::getenv("LANG")) saved_ = v;
  }
  ~LangGuard() {
    if (saved_)
      setenv("LANG", saved_->c_str(), 1);
    else
      unsetenv("LANG");
  }
  static void set(const std::optional<std::string>& value) {
    if (value)
      setenv("LANG", value->c_str(), 1);
    else
      unsetenv("LANG");
  }

 private:
  std::optional<std::string> saved_;
};

const std::string kEnglish[] = {
    "Start downloading~",
    "Download successful, saved to download directory~",
    "Download failed, please check your network connection~",
};
const std::string kChinese[] = {
    "\xE5\xBC\x80\xE5\xA7\x8B\xE4\xB8\x8B\xE8\xBD\xBD\xE4\xB8\xAD~",
    "\xE4\xB8\x8B\xE8\xBD\xBD\xE6\x88\x90\xE5\x8A\x9F\xEF\xBC\x8C\xE5\xB7\xB2\xE4\xBF\x9D\xE5\xAD"
    "\x98"
    "\xE5\x88\xB0\xE4\xB8\x8B\xE8\xBD\xBD\xE7\x9B\xAE\xE5\xBD\x95~",
    "\xE4\xB8\x8B\xE8\xBD\xBD\xE5\xA4\xB1\xE8\xB4\xA5\xEF\xBC\x8C\xE8\xAF\xB7\xE6\xA3\x80\xE6\x9F"
    "\xA5"
    "\xE4\xBD\xA0\xE7\x9A\x84\xE7\xBD\x91\xE7\xBB\x9C\xE8\xBF\x9E\xE6\x8E\xA5~",
};

TEST(DownloadMessage, LanguageFollowsLangAtEveryCall) {
  LangGuard guard;
  struct Case {
    std::optional<std::string> lang;
    bool chinese;
  };
  // Across these cases Chinese is chosen only when the value begins with lowercase "zh" and is
  // valid UTF-8: "ZH_CN", "z" and "zh\xFF" give English, while "zh_\xC3\xA9" gives Chinese.
  const Case cases[] = {
      {std::nullopt, false}, {"en_US.UTF-8", false},
      {"ZH_CN", false},      {"z", false},
      {"", false},           {"zh", true},
      {"zh_CN.UTF-8", true}, {"zh_TW", true},
      {"zh\xFF", false},                                 // not UTF-8
      {"zh_\xC3\xA9", true}, {"zh\xED\xA0\x80", false},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    LangGuard::set(c.lang);
    // Casts 0, 1 and 2 to DownloadMessage, so the enum's first three values must follow the order
    // of both arrays.
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(download_message(static_cast<DownloadMessage>(i)),
                (c.chinese ? kChinese : kEnglish)[i])
          << "LANG=" << c.lang.value_or("(unset)") << " index " << i;
  }
}

TEST(DownloadMessage, ExactBytes) {
  // "Start downloading~" is 5 + 1 + 11 + 1 = 18 bytes.
  EXPECT_EQ(kEnglish[0].size(), 18u);
  EXPECT_EQ(kEnglish[1].size(), 49u);
  EXPECT_EQ(kEnglish[2].size(), 54u);
  EXPECT_EQ(kChinese[0].size(), 16u);
  EXPECT_EQ(kChinese[1].size(), 40u);
  EXPECT_EQ(kChinese[2].size(), 43u);
  for (const auto& text : kChinese) EXPECT_EQ(text.back(), '~');
  EXPECT_NE(kChinese[1].find("\xEF\xBC\x8C"), std::string::npos);  // U+FF0C
  EXPECT_NE(kChinese[2].find("\xEF\xBC\x8C"), std::string::npos);
}

TEST(Toast, ScriptWrapsTheTextUnchanged) {
  LangGuard guard;
  LangGuard::set(std::nullopt);
  const std::string script = toast_script(download_message(DownloadMessage::Start));
  // Expected size is 10 for the call and its opening parenthesis, 2 quotes, 18 for the text and 2
  // for the closing `);`, which gives 32.
  EXPECT_EQ(script, "wevoToast(\"Start downloading~\");");
  EXPECT_EQ(script.size(), 32u);
}

}  // namespace
}  // namespace orsel
