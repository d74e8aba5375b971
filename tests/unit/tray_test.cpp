#include "app/menu/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/window_events.h"
#include "shell/plugins/window_state.h"
#include "support/data_home.h"
#include "support/fake_backend.h"

namespace {

// Something linked in starts a thread; death tests then re-run the program instead of forking.
const bool kThreadsafeDeathTests = [] {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return true;
}();

using fakes::DataHome;
using fakes::Exited;
using fakes::FakeBackend;
using fakes::FakeWindow;
using shell::TrayEvent;
using shell::WindowEventKind;
using ::testing::ElementsAreArray;

TrayEvent click(std::string id) {
  return {TrayEvent::Kind::MenuItemClick, std::move(id)};
}

class TrayMenu : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> core = std::make_shared<FakeBackend>();
  shell::AppHandle app{core};
  std::shared_ptr<FakeWindow> window = core->add_window("wevo");
};

TEST_F(TrayMenu, ItemsActOnTheMainWindow) {
  struct Case {
    const char* name;
    TrayEvent event;
    bool minimized;  // before the event
    std::vector<std::string> calls;
    bool minimized_after;
  };
  const std::vector<Case> cases = {
      {"hide minimizes", click("hide_app"), false, {"minimize"}, true},
      {"show shows without focus", click("show_app"), false, {"show"}, false},
      {"show leaves a minimized window minimized", click("show_app"), true, {"show"}, true},
      {"an icon click does nothing", {TrayEvent::Kind::IconClick, "quit"}, false, {}, false},
      {"an unknown id does nothing", click("other"), false, {}, false},
      {"ids are case-sensitive", click("Quit"), false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->calls.clear();
    window->minimized = c.minimized;
    orsel::handle_tray_event(app, c.event);
    EXPECT_THAT(window->calls, ElementsAreArray(c.calls));
    EXPECT_EQ(window->minimized, c.minimized_after);
  }
}

TEST_F(TrayMenu, QuitSavesOnceThenExitsWithZero) {
  DataHome home;
  auto plugin = shell::window_state::plugin();
  ASSERT_TRUE(plugin->initialize(app).ok());
  plugin->window_created(window);
  window->inner = {1024, 700};

  try {
    orsel::handle_tray_event(app, click("quit"));
    FAIL() << "quit returned";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 0);
  }
  auto saved = shell::window_state::decode_state(fakes::read_bytes(home.state_file()));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value().at("wevo").width, 1024);
  EXPECT_THAT(window->calls, ElementsAreArray({"show", "focus"}));  // from the restore only
}

TEST_F(TrayMenu, QuitExitsWithZeroWhenTheSaveFails) {
  DataHome home;
  fakes::write_bytes(home.path() / "com.test.state", {'x'});  // the folder cannot be made
  auto plugin = shell::window_state::plugin();
  ASSERT_TRUE(plugin->initialize(app).ok());
  plugin->window_created(window);
  window->fail = "is_maximized";
  EXPECT_EXIT(
      {
        try {
          orsel::handle_tray_event(app, click("quit"));
        } catch (const Exited& e) {
          std::exit(e.code);
        }
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(TrayMenu, StopsWhenTheMainWindowFailsThem) {
  struct Case {
    const char* name;
    const char* item;
    const char* fail;  // nullptr: no main window at all
  };
  const std::vector<Case> cases = {
      {"hide without a main window", "hide_app", nullptr},
      {"show without a main window", "show_app", nullptr},
      {"minimize fails", "hide_app", "minimize"},
      {"show fails", "show_app", "show"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fail) {
      window->fail = c.fail;
    } else {
      core->remove_windows();
    }
    EXPECT_EXIT(orsel::handle_tray_event(app, click(c.item)), ::testing::ExitedWithCode(101),
                "main window");
  }
}

TEST(WindowEvents, CloseRequestClosesAndPreventsTheDefault) {
  const WindowEventKind kinds[] = {
      WindowEventKind::Resized,        WindowEventKind::Moved,
      WindowEventKind::CloseRequested, WindowEventKind::Destroyed,
      WindowEventKind::Focused,        WindowEventKind::ScaleFactorChanged,
      WindowEventKind::FileDrop,       WindowEventKind::ThemeChanged,
  };
  for (WindowEventKind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    const bool close = kind == WindowEventKind::CloseRequested;
    auto window = std::make_shared<FakeWindow>("wevo");
    bool prevented = false;
    shell::WindowEvent event;
    event.window = window;
    event.kind = kind;
    event.close_prevented = &prevented;
    orsel::handle_window_event(event);
    EXPECT_THAT(window->calls, ElementsAreArray(close ? std::vector<std::string>{"close"}
                                                      : std::vector<std::string>{}));
    EXPECT_EQ(prevented, close);
  }
}

TEST(WindowEvents, StopsWhenTheCloseCannotBeQueued) {
  auto window = std::make_shared<FakeWindow>("wevo");
  window->fail = "close";
  bool prevented = false;
  shell::WindowEvent event;
  event.window = window;
  event.kind = WindowEventKind::CloseRequested;
  event.close_prevented = &prevented;
  EXPECT_EXIT(orsel::handle_window_event(event), ::testing::ExitedWithCode(101), "close");
}

}  // namespace
