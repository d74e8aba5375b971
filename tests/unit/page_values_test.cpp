// How values cross the page bridge and what the page is told of its system: base64 both ways
// (the form bytes take inside a message) and the locale tag made from the POSIX variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "shell/sys/base64.h"
#include "shell/sys/locale.h"

namespace shell {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
  // Lengths 0..5 reach every padding case; the last text holds every byte value.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, RefusesWhatIsNotBase64) {
  for (const char* text : {"Zg=", "Zg", "Z===", "====", "Zg==Zg==", "Zm9v!A==", "Zm 9v",
                           "Zh==", "Zm9=", "Zm8=\n", "Zm-v", "Zm_v"}) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

TEST(Locale, PosixNamesBecomeLanguageTags) {
  const struct {
    const char* posix;
    std::optional<std::string> tag;
  } cases[] = {
      {"en_US.UTF-8", "en-US"},
      {"de_AT", "de-AT"},
      {"fr", "fr"},
      {"sr_RS@latin", "sr-Latn-RS"},
      {"ca_ES.UTF-8@valencia", "ca-ES"},
      {"es_419.UTF-8", "es-419"},
      {"EN_us", "en-US"},
      {"ast_ES", "ast-ES"},
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {"en_", std::nullopt},
      {"en_USA", std::nullopt},
      {"e1_US", std::nullopt},
      {"../../x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bcp47_from_posix(c.posix), c.tag) << c.posix;
}

TEST(Locale, TheFirstSetVariableDecides) {
  const struct {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::optional<std::string> tag;
  } cases[] = {
      {"de_DE.UTF-8", "fr_FR", "it_IT", "de-DE"}, {"", "fr_FR", "it_IT", "fr-FR"},
      {nullptr, nullptr, "it_IT.UTF-8", "it-IT"}, {"C", nullptr, "it_IT", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  const auto set = [](const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_EQ(environment_locale(), c.tag) << (c.lang ? c.lang : "-");
  }
}

}  // namespace
}  // namespace shell
