// Who holds which global shortcut: the application's activation shortcut and the pages of
// windows, over a recording stand-in for the system's key grab.
#include "shell/gtk/shortcuts.h"

#include <gtest/gtest.h>

#include <set>

namespace shell::gtk {
namespace {

// Grabs like the system would; combinations in `taken` belong to another program.
struct FakeGrabs {
  std::set<std::string> taken;
  std::map<std::string, std::function<void()>> grabbed;
};

class FakeGrabber final : public KeyGrabber {
 public:
  explicit FakeGrabber(FakeGrabs& grabs) : grabs_(grabs) {}
  Status grab(const std::string& accelerator, std::function<void()> fired) override {
    if (grabs_.taken.contains(accelerator) || grabs_.grabbed.contains(accelerator))
      return Status::fail("the key combination is taken or cannot be grabbed");
    grabs_.grabbed[accelerator] = std::move(fired);
    return {};
  }
  void release(const std::string& accelerator) override { grabs_.grabbed.erase(accelerator); }

 private:
  FakeGrabs& grabs_;
};

// Pages that always wait for their next press, as the page script does, recording each.
struct Fixture {
  Fixture() : shortcuts(std::make_unique<FakeGrabber>(grabs)) {}
  void press(const std::string& accelerator) { grabs.grabbed.at(accelerator)(); }
  void listen(const std::string& window) {
    shortcuts.next_press(window, [this, window](std::optional<std::string> accelerator) {
      fired.push_back(window + " " + accelerator.value_or("none"));
      if (accelerator) listen(window);
    });
  }

  FakeGrabs grabs;
  std::vector<std::string> fired;
  GlobalShortcuts shortcuts;
};

TEST(GlobalShortcuts, APagesShortcutFiresForItsWindowUntilReleased) {
  Fixture f;
  int activations = 0;
  ASSERT_TRUE(f.shortcuts.register_for_app("Ctrl+Alt+K", [&] { ++activations; }).ok());
  auto names = f.shortcuts.register_for_page("wevo", {"ctrl+shift+F5", "Alt+Ctrl+1"});
  ASSERT_TRUE(names.ok()) << names.error().message;
  EXPECT_EQ(names.value(), (std::vector<std::string>{"<Ctrl><Shift>F5", "<Ctrl><Alt>1"}));

  f.listen("wevo");
  f.press("<Ctrl><Shift>F5");
  f.press("<Ctrl><Shift>F5");
  f.press("<Ctrl><Alt>k");
  EXPECT_EQ(f.fired, (std::vector<std::string>{"wevo <Ctrl><Shift>F5", "wevo <Ctrl><Shift>F5"}));
  EXPECT_EQ(activations, 1);

  // Any spelling of the combination names it.
  EXPECT_TRUE(f.shortcuts.is_registered("CmdOrCtrl+Shift+f5").value());
  EXPECT_TRUE(f.shortcuts.is_registered("control+alt+k").value());
  EXPECT_FALSE(f.shortcuts.is_registered("Ctrl+F5").value());
  EXPECT_EQ(f.shortcuts.unregister("wevo", "Shift+Ctrl+F5").value(), "<Ctrl><Shift>F5");
  EXPECT_FALSE(f.shortcuts.is_registered("Ctrl+Shift+F5").value());
  EXPECT_FALSE(f.grabs.grabbed.contains("<Ctrl><Shift>F5"));
  // Unregistering what is not held, or what the application holds, changes nothing.
  EXPECT_TRUE(f.shortcuts.unregister("wevo", "Ctrl+Shift+F5").ok());
  EXPECT_TRUE(f.shortcuts.unregister("wevo", "Ctrl+Alt+K").ok());
  EXPECT_TRUE(f.shortcuts.is_registered("Ctrl+Alt+K").value());

  f.fired.clear();
  f.shortcuts.unregister_all("wevo");
  EXPECT_EQ(f.fired, (std::vector<std::string>{"wevo none"}));  // the waiting page is let go
  EXPECT_EQ(f.grabs.grabbed.size(), 1u);                        // the activation shortcut stays
  EXPECT_TRUE(f.grabs.grabbed.contains("<Ctrl><Alt>k"));
}

TEST(GlobalShortcuts, ACombinationHeldElsewhereIsAClearErrorAndNothingIsKept) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::string message;
  };
  const Case cases[] = {
      {"the activation shortcut",
       {"F9", "ctrl+alt+K"},
       "cannot register shortcut ctrl+alt+K: it is the application's activation shortcut"},
      {"another window's page",
       {"F9", "Ctrl+2"},
       "cannot register shortcut Ctrl+2: the page of window other holds it"},
      {"the same page",
       {"F9", "Ctrl+3"},
       "cannot register shortcut Ctrl+3: it is registered already"},
      {"twice in one call", {"F9", "f9"}, "cannot register shortcut f9: it is registered already"},
      {"another program",
       {"F9", "Super+L"},
       "cannot register shortcut Super+L: the key combination is taken or cannot be grabbed"},
      {"no combination", {"F9", "Ctrl+"}, "invalid shortcut Ctrl+: nothing after the last '+'"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.grabs.taken.insert("<Super>l");
    ASSERT_TRUE(f.shortcuts.register_for_app("Ctrl+Alt+K", [] {}).ok());
    ASSERT_TRUE(f.shortcuts.register_for_page("other", {"Ctrl+2"}).ok());
    ASSERT_TRUE(f.shortcuts.register_for_page("wevo", {"Ctrl+3"}).ok());
    auto r = f.shortcuts.register_for_page("wevo", c.texts);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    // The first of the call's shortcuts went again; what others held stays held.
    EXPECT_FALSE(f.shortcuts.is_registered("F9").value()) << c.what;
    EXPECT_FALSE(f.grabs.grabbed.contains("F9")) << c.what;
    EXPECT_EQ(f.grabs.grabbed.size(), 3u) << c.what;
  }
}

TEST(GlobalShortcuts, APageThatGoesAwayReleasesOnlyItsOwn) {
  Fixture f;
  ASSERT_TRUE(f.shortcuts.register_for_page("wevo", {"Ctrl+1", "Ctrl+2"}).ok());
  ASSERT_TRUE(f.shortcuts.register_for_page("other", {"Ctrl+3"}).ok());
  f.listen("other");
  EXPECT_TRUE(f.shortcuts.unregister("other", "Ctrl+1").ok());  // not its own: stays
  f.press("<Ctrl>1");  // "wevo" has not asked yet: the press waits for it
  f.shortcuts.unregister_all("wevo");
  EXPECT_EQ(f.grabs.grabbed.size(), 1u);
  f.press("<Ctrl>3");
  EXPECT_EQ(f.fired, (std::vector<std::string>{"other <Ctrl>3"}));
  // Free again for anyone.
  EXPECT_TRUE(f.shortcuts.register_for_page("other", {"Ctrl+1"}).ok());
  EXPECT_EQ(f.shortcuts.is_registered("Ctrl+").error().message,
            "invalid shortcut Ctrl+: nothing after the last '+'");
  // A page that holds nothing is told so at once, and its dropped press never comes back.
  ASSERT_TRUE(f.shortcuts.register_for_page("wevo", {"Ctrl+4"}).ok());
  f.fired.clear();
  f.listen("wevo");
  f.press("<Ctrl>4");
  EXPECT_EQ(f.fired, (std::vector<std::string>{"wevo <Ctrl>4"}));
}

TEST(GlobalShortcuts, PressesWaitInOrderForThePageToAsk) {
  Fixture f;
  ASSERT_TRUE(f.shortcuts.register_for_page("wevo", {"F1", "F2"}).ok());
  for (std::size_t i = 0; i < GlobalShortcuts::kMaxQueuedPresses; ++i) f.press(i % 2 ? "F2" : "F1");
  f.press("F2");  // one too many: dropped
  std::vector<std::string> heard;
  for (std::size_t i = 0; i <= GlobalShortcuts::kMaxQueuedPresses; ++i)
    f.shortcuts.next_press("wevo", [&](auto a) { heard.push_back(a.value_or("waiting")); });
  ASSERT_EQ(heard.size(), GlobalShortcuts::kMaxQueuedPresses);
  EXPECT_EQ(heard[0], "F1");
  EXPECT_EQ(heard[1], "F2");
  EXPECT_EQ(heard.back(), "F2");
  // The last question waits; asking again lets the one before go with none.
  f.shortcuts.next_press("wevo", [&](auto a) { heard.push_back("second " + a.value_or("none")); });
  EXPECT_EQ(heard.back(), "waiting");
  heard.pop_back();
  f.press("F1");
  EXPECT_EQ(heard.back(), "second F1");
  f.shortcuts.next_press("nobody", [&](auto a) { heard.push_back(a.value_or("none")); });
  EXPECT_EQ(heard.back(), "none");
}

}  // namespace
}  // namespace shell::gtk
