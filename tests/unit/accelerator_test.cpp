/*
 * Table tests for to_gtk_accelerator, which turns a shortcut text into a GTK accelerator string,
 * or into an error that quotes the text as given and the reason. The accepted cases show names
 * read without regard to case, aliases folding onto one modifier (Cmd, Meta and Command to Super,
 * CmdOrCtrl to Ctrl, Option to Alt), repeated modifiers collapsing into one, spaces around parts
 * ignored, and key names mapped to GTK's, such as Enter to Return and Esc to Escape.
 */
#include "shell/api/accelerator.h"

#include <gtest/gtest.h>

namespace shell::gtk {
namespace {

TEST(GlobalShortcutText, BecomesAGtkAccelerator) {
  // A trailing "++" takes its last plus as the key, giving plus, while "Ctrl++K" below is refused
  // for the empty part between the two.
  const std::pair<const char*, const char*> cases[] = {
      {"Ctrl+Alt+K", "<Ctrl><Alt>k"},
      {"ctrl+F5", "<Ctrl>F5"},
      {"CONTROL+shift+a", "<Ctrl><Shift>a"},
      {"Shift+Ctrl+1", "<Ctrl><Shift>1"},  // modifiers in one fixed order
      {"Option+Super+Space", "<Alt><Super>space"},
      {"CmdOrCtrl+Shift+F24", "<Ctrl><Shift>F24"},
      {"CommandOrControl+Q", "<Ctrl>q"},
      {"Cmd+Meta+Command+Tab", "<Super>Tab"},
      {" Ctrl + Enter ", "<Ctrl>Return"},
      {"Alt+PageDown", "<Alt>Page_Down"},
      {"Alt+Backspace", "<Alt>BackSpace"},
      {"Ctrl+Esc", "<Ctrl>Escape"},
      {"Ctrl+Up", "<Ctrl>Up"},
      {"Ctrl+Plus", "<Ctrl>plus"},
      {"Ctrl++", "<Ctrl>plus"},
      {"Ctrl+-", "<Ctrl>minus"},
      {"Ctrl+,", "<Ctrl>comma"},
      {"Ctrl+/", "<Ctrl>slash"},
      {"Ctrl+Ctrl+K", "<Ctrl>k"},
      {"F12", "F12"},
  };
  for (const auto& [text, accelerator] : cases) {
    auto r = to_gtk_accelerator(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message;
    EXPECT_EQ(r.value(), accelerator) << text;
  }
}

TEST(GlobalShortcutText, RefusesWhatIsNoKeyCombination) {
  // The message repeats the text unchanged, spaces included, so "   " puts four spaces before the
  // colon.
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid shortcut : empty"},
      {"   ", "invalid shortcut    : empty"},
      {"Ctrl+", "invalid shortcut Ctrl+: nothing after the last '+'"},
      {"Ctrl+Alt", "invalid shortcut Ctrl+Alt: no key after the modifiers"},
      {"Ctrl++K", "invalid shortcut Ctrl++K: empty part between '+'"},
      {"Hyper+K", "invalid shortcut Hyper+K: unknown modifier Hyper"},
      {"K+Ctrl", "invalid shortcut K+Ctrl: unknown modifier K"},
      {"Ctrl+F25", "invalid shortcut Ctrl+F25: unknown key F25"},
      {"Ctrl+F0", "invalid shortcut Ctrl+F0: unknown key F0"},
      {"Ctrl+Kk", "invalid shortcut Ctrl+Kk: unknown key Kk"},
      {"Ctrl+é", "invalid shortcut Ctrl+é: unknown key é"},
  };
  for (const auto& [text, message] : cases) {
    auto r = to_gtk_accelerator(text);
    ASSERT_FALSE(r.ok()) << text << " -> " << r.value();
    EXPECT_EQ(r.error().message, message);
  }
}

}  // namespace
}  // namespace shell::gtk
