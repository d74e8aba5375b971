// The main window's construction, its page configuration object, the set-up handler and the
// activation shortcut's toggle, against a recording stand-in for the shell.
#include "app/window/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/embedded.h"
#include "main/setup.h"
#include "support/fake_backend.h"

namespace orsel {
namespace {

using ::testing::ElementsAre;

// Fields in declaration order, as the JSON below shows: url, hide_title_bar, fullscreen, width,
// height, resizable, url_type, always_on_top, disabled_web_shortcuts, activation_shortcut.
WindowConfig default_window() {
  return {"https://chatgpt.com", true, false, 1200, 780, true, "web", false, false, ""};
}

// Three user-agent strings and three tray flags; build_main_window is expected to take the third
// user agent.
WevoConfig default_config() {
  WevoConfig config;
  config.windows = {default_window()};
  config.user_agent = {"mac agent", "linux agent", "windows agent"};
  config.system_tray = {true, true, true};
  return config;
}

// --- the page configuration object -----------------------------------------------------------

TEST(WindowConfigJson, EmbeddedRecordIsCompactAndInDeclarationOrder) {
  // No spaces, keys in field order, and width and height written as doubles even when whole.
  EXPECT_EQ(window_config_json(default_window()),
            R"({"url":"https://chatgpt.com","hide_title_bar":true,"fullscreen":false,)"
            R"("width":1200.0,"height":780.0,"resizable":true,"url_type":"web",)"
            R"("always_on_top":false,"disabled_web_shortcuts":false,"activation_shortcut":""})");
}

// Whole numbers get '.0'. Plain digits are used from 0.00001 up to just below 1e16, and exponent
// form outside that range, with no '+' or leading zeros. The digits are the fewest that read back
// to the same double, hence '0.30000000000000004'. Infinities and NaN, which JSON cannot hold,
// become null.
TEST(WindowConfigJson, NumbersUseShortestDigitsInTheirLayout) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* json;
  } cases[] = {
      {1200, "1200.0"},
      {1200.5, "1200.5"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {-3, "-3.0"},
      {0.25, "0.25"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {1.25e17, "1.25e17"},
      {9999999999999998, "9999999999999998.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {123456.789, "123456.789"},
      {inf, "null"},
      {-inf, "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    WindowConfig window = default_window();
    window.width = c.value;
    window.height = c.value;
    const std::string json = window_config_json(window);
    const std::string expected =
        std::string(R"("width":)") + c.json + R"(,"height":)" + c.json + ",";
    // The match includes the next key and the trailing comma, so a value that is only the start of
    // a longer number cannot pass.
    EXPECT_NE(json.find(expected), std::string::npos) << c.json << " in " << json;
  }
}

TEST(WindowConfigJson, StringsEscapeOnlyWhatJsonRequires) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f", 2) + std::string(1, '\0'), R"("\u0001\u001f\u0000")"},
      {"https://例え.jp/ä?q=1&x=</script>", "\"https://例え.jp/ä?q=1&x=</script>\""},
      {"\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    WindowConfig window = default_window();
    window.url = c.text;
    // The same text goes into all three string fields, showing that each uses the same escaping.
    window.url_type = c.text;
    window.activation_shortcut = c.text;
    EXPECT_EQ(
        window_config_json(window),
        R"({"url":)" + c.json +
            R"(,"hide_title_bar":true,"fullscreen":false,"width":1200.0,"height":780.0,)"
            R"("resizable":true,"url_type":)" +
            c.json +
            R"(,"always_on_top":false,"disabled_web_shortcuts":false,"activation_shortcut":)" +
            c.json + "}");
  }
}

TEST(UrlType, OnlyTheTwoExactKindsAreKnown) {
  // Matching is exact, so case changes, surrounding spaces and near spellings are all refused.
  for (const char* known : {"web", "local"}) EXPECT_TRUE(url_type_known(known)) << known;
  for (const char* unknown : {"Web", "LOCAL", "web ", " local", "", "file", "webb"}) {
    EXPECT_FALSE(url_type_known(unknown)) << unknown;
  }
}

// --- a recording stand-in for the shell -------------------------------------------------------

struct Shell {
  // The package name is what build_main_window uses as the window title.
  Shell() { core->ctx.package.name = "Orsel"; }
  std::shared_ptr<fakes::FakeBackend> core = std::make_shared<fakes::FakeBackend>();
  // The handle shares the fake backend, so tests read core to see what the application code did
  // through app.
  shell::AppHandle app{core};
};

// --- build_main_window -----------------------------------------------------------------------

TEST(BuildMainWindow, TakesEveryOptionFromTheFirstRecord) {
  Shell s;
  WevoConfig config = default_config();
  config.windows[0].fullscreen = true;
  config.windows[0].resizable = false;
  config.windows[0].always_on_top = true;
  config.windows[0].width = 640.5;
  // The second record differs in url, and nothing of it may reach the built window.
  config.windows.push_back(default_window());
  config.windows[1].url = "https://second.example";

  build_main_window(s.app, config, "/data/Orsel");

  ASSERT_TRUE(s.core->created);
  const auto& o = *s.core->created;
  EXPECT_EQ(o.label, "wevo");
  EXPECT_EQ(o.url, "https://chatgpt.com");
  EXPECT_EQ(o.title, "Orsel");
  EXPECT_EQ(o.user_agent, "windows agent");
  EXPECT_TRUE(o.fullscreen);
  EXPECT_FALSE(o.resizable);
  // Built hidden; setup_main_window is what shows it.
  EXPECT_FALSE(o.visible);
  ASSERT_TRUE(o.inner_size);
  EXPECT_EQ(o.inner_size->width, 640.5);
  EXPECT_EQ(o.inner_size->height, 780);
  EXPECT_FALSE(o.file_drop);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_EQ(o.data_directory, std::filesystem::path("/data/Orsel"));
  // The config assignment comes first, then the four embedded scripts in this order.
  EXPECT_THAT(
      o.initialization_scripts,
      ElementsAre("window.wevoConfig = " + window_config_json(config.windows[0]),
                  std::string(embedded::toast_script), std::string(embedded::event_script),
                  std::string(embedded::style_script), std::string(embedded::custom_script)));
  EXPECT_TRUE((*s.core->window("wevo")).calls.empty())
      << "the window is left hidden for set-up to show";
}

TEST(BuildMainWindow, LocalAddressesGoToTheShellUnchanged) {
  Shell s;
  WevoConfig config = default_config();
  config.windows[0].url = "index.html";
  config.windows[0].url_type = "local";
  build_main_window(s.app, config, "/d");
  EXPECT_EQ(s.core->created->url, "index.html");
}

// EXPECT_EXIT runs the call in a child process that must exit with 101 and print exactly the
// anchored line on stderr. Each block uses its own Shell.
TEST(BuildMainWindowDeathTest, StopsOnRecordsItCannotUse) {
  {
    Shell s;
    WevoConfig config = default_config();
    config.windows.clear();
    EXPECT_EXIT(build_main_window(s.app, config, "/d"), ::testing::ExitedWithCode(101),
                "^At least one window configuration is required\n$");
  }
  {
    Shell s;
    WevoConfig config = default_config();
    // 'Web' is refused because url_type_known is case-sensitive.
    config.windows[0].url_type = "Web";
    EXPECT_EXIT(build_main_window(s.app, config, "/d"), ::testing::ExitedWithCode(101),
                "^url type can only be web or local\n$");
  }
  {
    Shell s;
    // Makes the fake's window creation fail with this text, which set-up appends to its message.
    s.core->create_error = "no web view";
    EXPECT_EXIT(build_main_window(s.app, default_config(), "/d"), ::testing::ExitedWithCode(101),
                "^Failed to build window: no web view\n$");
  }
}

// --- set-up and the activation shortcut ------------------------------------------------------

TEST(SetupMainWindow, ShowsTheWindowAndRegistersNoEmptyShortcut) {
  Shell s;
  // An empty shortcut text registers no global shortcut at all.
  EXPECT_TRUE(setup_main_window(s.app, default_config(), "/d", ""));
  EXPECT_THAT((*s.core->window("wevo")).calls, ElementsAre("show"));
  EXPECT_TRUE(s.core->shortcuts.empty());
}

TEST(SetupMainWindow, RegistersTheShortcutTextUnchangedAndItToggles) {
  Shell s;
  // The text is passed on exactly as given, mixed case included.
  EXPECT_TRUE(setup_main_window(s.app, default_config(), "/d", "ctrl+Alt+K"));
  EXPECT_THAT(s.core->shortcuts, ElementsAre("ctrl+Alt+K"));
  auto& window = (*s.core->window("wevo"));
  window.visible = true;
  // Each handler call toggles: a visible window is hidden, and a hidden one is shown and focused.
  // The first 'show' in calls comes from set-up itself.
  s.core->shortcut_handler();
  window.visible = false;
  s.core->shortcut_handler();
  EXPECT_THAT(window.calls, ElementsAre("show", "hide", "show", "focus"));
}

TEST(SetupMainWindowDeathTest, StopsWhenTheWindowOrTheShortcutFails) {
  {
    Shell s;
    // The registration error follows set-up's own prefix. The '+' is escaped in the expected text
    // because it is a regular expression.
    s.core->shortcut_error = "invalid shortcut Ctrl+Nope: unknown key Nope";
    EXPECT_EXIT(setup_main_window(s.app, default_config(), "/d", "Ctrl+Nope"),
                ::testing::ExitedWithCode(101),
                "^Error registering global evoke shortcuts!: invalid shortcut Ctrl\\+Nope: "
                "unknown key Nope\n$");
  }
  {
    Shell s;
    // Makes 'show' fail on the window the fake creates, which the fake reports as 'show failed'.
    s.core->fail_on_new_window = "show";
    EXPECT_EXIT(setup_main_window(s.app, default_config(), "/d", ""),
                ::testing::ExitedWithCode(101), "^Failed to show the main window: show failed\n$");
  }
}

TEST(ToggleMainWindow, InvertsTheSystemVisibility) {
  const struct {
    bool visible;
    std::vector<std::string> calls;
  } cases[] = {
      {true, {"hide"}},            // visible, covered or minimized: hidden
      {false, {"show", "focus"}},  // hidden: shown, then focused
  };
  for (const auto& c : cases) {
    Shell s;
    s.core->add_window("wevo")->visible = c.visible;
    // The choice rests on is_visible alone.
    toggle_main_window(s.app);
    EXPECT_EQ((*s.core->window("wevo")).calls, c.calls) << c.visible;
  }
}

TEST(ToggleMainWindowDeathTest, StopsWhenTheWindowIsGoneOrAnOperationFails) {
  {
    Shell s;
    // No 'wevo' window exists, and the pattern is unanchored, so the message only has to contain
    // the label.
    EXPECT_EXIT(toggle_main_window(s.app), ::testing::ExitedWithCode(101), "wevo");
  }
  const struct {
    bool visible;
    const char* failing;
    const char* message;
  } cases[] = {
      {true, "is_visible", "^Failed to query the main window's visibility: is_visible failed\n$"},
      {true, "hide", "^Failed to hide the main window: hide failed\n$"},
      {false, "show", "^Failed to show the main window: show failed\n$"},
      {false, "set_focus", "^Failed to focus the main window: set_focus failed\n$"},
  };
  for (const auto& c : cases) {
    Shell s;
    auto window = s.core->add_window("wevo");
    window->visible = c.visible;
    // The named operation fails with '<name> failed', and each such failure stops the process with
    // its own message.
    window->fail = c.failing;
    EXPECT_EXIT(toggle_main_window(s.app), ::testing::ExitedWithCode(101), c.message);
  }
}

}  // namespace
}  // namespace orsel
