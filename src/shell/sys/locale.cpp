/*
 * Turns a POSIX locale text into a BCP 47 tag: it cuts off the @modifier, then the .codeset,
 * splits language from territory at the underscore and checks the shape of each part. It then
 * rebuilds the tag as lower-case language, an optional script taken from the modifier, and
 * upper-case territory. environment_locale feeds it the first locale variable that is set.
 */
#include "shell/sys/locale.h"

#include <cstdlib>

namespace shell {
namespace {

bool all_of(std::string_view text, bool (*test)(char)) {
  for (char c : text)
    if (!test(c)) return false;
  return true;
}
bool alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The glibc modifiers that name a script.
std::optional<std::string_view> script_of(std::string_view modifier) {
  if (modifier == "latin") return "Latn";
  if (modifier == "cyrillic") return "Cyrl";
  if (modifier == "devanagari") return "Deva";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> bcp47_from_posix(std::string_view locale) {
  std::string_view modifier;
  // The modifier is cut first because it follows the codeset: "sr_RS.UTF-8@latin" gives modifier
  // "latin", then "sr_RS.UTF-8", then "sr_RS".
  if (const auto at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (const auto dot = locale.find('.'); dot != std::string_view::npos)
    locale = locale.substr(0, dot);
  std::string_view language = locale, territory;
  if (const auto bar = locale.find('_'); bar != std::string_view::npos) {
    language = locale.substr(0, bar);
    territory = locale.substr(bar + 1);
  }
  if (language.size() < 2 || language.size() > 3 || !all_of(language, alpha)) return std::nullopt;
  // A territory is two letters or three digits, so "es_419" gives "es-419".
  if (!territory.empty() && !(territory.size() == 2 && all_of(territory, alpha)) &&
      !(territory.size() == 3 && all_of(territory, digit)))
    return std::nullopt;
  // "C" and "POSIX" already failed the length test above.
  if (locale.size() > language.size() && territory.empty()) return std::nullopt;  // "en_"
  std::string tag = lower(language);
  // Any other modifier, such as "euro", is dropped.
  if (const auto script = script_of(modifier)) tag += "-" + std::string(*script);
  if (!territory.empty()) tag += "-" + upper(territory);
  return tag;
}

std::optional<std::string> environment_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first set variable decides even when it cannot be converted: LC_ALL="C" gives none
    // without looking at LANG.
    if (value && *value) return bcp47_from_posix(value);
  }
  return std::nullopt;
}

}  // namespace shell
