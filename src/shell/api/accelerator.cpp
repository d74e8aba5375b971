/*
 * Turns a shortcut text into a GTK accelerator name. to_gtk_accelerator splits the trimmed text on
 * '+', looks up each part before the last as a modifier with modifier_of, and maps the last part
 * to an X key name with key_of. Matching is done on lowercase copies made by lower. Modifiers are
 * collected as flags and written in the fixed order Ctrl, Alt, Shift, Super, whatever order the
 * text gave, so "Shift+Ctrl+K" gives "<Ctrl><Shift>k".
 */
#include "shell/api/accelerator.h"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace shell::gtk {
namespace {

// Each byte goes through unsigned char, so bytes above 127 are valid input to tolower.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// These values index both the flag array and kModifierNames, so their order is the order in which
// modifiers are written out.
enum Modifier { kCtrl, kAlt, kShift, kSuper, kModifierCount };
constexpr std::array<std::string_view, kModifierCount> kModifierNames = {"<Ctrl>", "<Alt>",
                                                                         "<Shift>", "<Super>"};

// "Cmd or Ctrl" means Ctrl off macOS; the plain command key is the Super key here.
int modifier_of(const std::string& name) {
  // An exact match on the already lowercased name; -1 means the text names no modifier.
  static const std::pair<std::string_view, Modifier> table[] = {
      {"ctrl", kCtrl},         {"control", kCtrl},
      {"cmdorctrl", kCtrl},    {"commandorcontrol", kCtrl},
      {"cmdorcontrol", kCtrl}, {"commandorctrl", kCtrl},
      {"alt", kAlt},           {"option", kAlt},
      {"shift", kShift},       {"super", kSuper},
      {"meta", kSuper},        {"cmd", kSuper},
      {"command", kSuper},
  };
  for (auto& [n, m] : table)
    if (n == name) return m;
  return -1;
}

// The X key name of one key, or empty when the name is no key.
std::string key_of(std::string_view text) {
  const std::string name = lower(text);
  // For a single character, letters and digits stand as themselves in lowercase and a few
  // punctuation marks get their X names; any other single character is no key.
  if (name.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(name[0]);
    if (std::isalnum(c)) return name;
    static const std::pair<char, std::string_view> punctuation[] = {
        {',', "comma"},       {'.', "period"},      {'/', "slash"},        {';', "semicolon"},
        {'\'', "apostrophe"}, {'[', "bracketleft"}, {']', "bracketright"}, {'\\', "backslash"},
        {'`', "grave"},       {'=', "equal"},       {'-', "minus"},        {'+', "plus"},
    };
    for (auto& [ch, key] : punctuation)
      if (ch == name[0]) return std::string(key);
    return {};
  }
  // Function keys are 'f' followed by one or two digits, the first not 0. "f0" and "f05" fail this
  // test and fall to the named table, which has neither. "f25" passes it but lies outside 1 to 24,
  // so it gives empty.
  if (name[0] == 'f' && name.size() <= 3 && std::isdigit(static_cast<unsigned char>(name[1])) &&
      (name.size() == 2 || std::isdigit(static_cast<unsigned char>(name[2]))) && name[1] != '0') {
    const int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return {};
  }
  static const std::pair<std::string_view, std::string_view> named[] = {
      {"space", "space"},
      {"tab", "Tab"},
      {"enter", "Return"},
      {"return", "Return"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"up", "Up"},
      {"down", "Down"},
      {"left", "Left"},
      {"right", "Right"},
      {"arrowup", "Up"},
      {"arrowdown", "Down"},
      {"arrowleft", "Left"},
      {"arrowright", "Right"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"insert", "Insert"},
      {"delete", "Delete"},
      {"backspace", "BackSpace"},
      {"plus", "plus"},
      {"minus", "minus"},
      {"comma", "comma"},
      {"period", "period"},
      {"slash", "slash"},
      {"semicolon", "semicolon"},
      {"quote", "apostrophe"},
      {"backquote", "grave"},
      {"equal", "equal"},
      {"bracketleft", "bracketleft"},
      {"bracketright", "bracketright"},
      {"backslash", "backslash"},
  };
  for (auto& [n, key] : named)
    if (n == name) return std::string(key);
  return {};
}

}  // namespace

Result<std::string> to_gtk_accelerator(std::string_view shortcut) {
  auto invalid = [&](const std::string& why) {
    return Result<std::string>::fail("invalid shortcut " + std::string(shortcut) + ": " + why);
  };
  std::string_view text = trim(shortcut);
  if (text.empty()) return invalid("empty");

  // A '+' key at the end ("Ctrl++") would otherwise read as an empty part.
  std::vector<std::string_view> parts;
  std::string_view key_part;
  // A '+' key shows as a text that is '+' alone or ends in "++". Both characters are cut off,
  // leaving only the modifiers: "Ctrl++" gives the key '+' and the text "Ctrl".
  if (text == "+" || (text.size() >= 2 && text.substr(text.size() - 2) == "++")) {
    key_part = "+";
    text = text.substr(0, text.size() - 1);
    if (!text.empty()) text.remove_suffix(1);
    text = trim(text);
  }
  // Splits on each '+' and trims each part. "Ctrl+" is refused here, with nothing after its last
  // '+', before an empty last part could become the key.
  while (!text.empty()) {
    const auto plus = text.find('+');
    parts.push_back(trim(text.substr(0, plus)));
    if (plus == std::string_view::npos) break;
    text.remove_prefix(plus + 1);
    if (text.empty()) return invalid("nothing after the last '+'");
  }
  // Without the '+' case, the last part is the key; parts is non-empty here because the trimmed
  // text was non-empty.
  if (key_part.empty()) {
    key_part = parts.back();
    parts.pop_back();
  }

  std::array<bool, kModifierCount> mods{};
  for (std::string_view part : parts) {
    // "Ctrl++K" splits into "Ctrl", "" and "K", so the empty middle part is refused here.
    if (part.empty()) return invalid("empty part between '+'");
    const int m = modifier_of(lower(part));
    if (m < 0) return invalid("unknown modifier " + std::string(part));
    // A modifier named twice only sets its flag again, so "Ctrl+Control+K" gives "<Ctrl>k".
    mods[m] = true;
  }
  if (key_part.empty()) return invalid("no key");
  // A text of modifiers only, such as "Ctrl+Shift", has a modifier where the key belongs and is
  // refused.
  if (modifier_of(lower(key_part)) >= 0) return invalid("no key after the modifiers");
  std::string key = key_of(key_part);
  if (key.empty()) return invalid("unknown key " + std::string(key_part));

  std::string out;
  for (int m = 0; m < kModifierCount; ++m)
    if (mods[m]) out += kModifierNames[m];
  return out + key;
}

}  // namespace shell::gtk
