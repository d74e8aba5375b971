#include "app/menu/tray.h"

#include <string>

#include "app/stop.h"
#include "orsel/names.h"
#include "shell/plugins/window_state.h"

namespace orsel {
namespace {

constexpr std::string_view kMainWindow = names::main_window;

shell::WindowPtr main_window_or_stop(const shell::AppHandle& app) {
  shell::WindowPtr window = app.get_window(kMainWindow);
  if (!window) stop("Failed to find the main window");
  return window;
}

}  // namespace

shell::Tray make_tray() {
  return shell::Tray{"", {{"show_app", "Show"}, {"hide_app", "Hide"}, {"quit", "Quit"}}};
}

void handle_tray_event(const shell::AppHandle& app, const shell::TrayEvent& event) {
  if (event.kind != shell::TrayEvent::Kind::MenuItemClick) return;
  const std::string& id = event.item_id;
  if (id == "quit") {
    // The process ends either way; a state that cannot be saved is not worth a message.
    (void)shell::window_state::save_window_state(app, shell::window_state::ALL);
    app.exit_process(0);
  } else if (id == "hide_app") {
    // Minimized rather than hidden, so the window stays reachable from the task bar.
    if (auto st = main_window_or_stop(app)->minimize(); !st) {
      stop("Failed to minimize the main window: " + st.error().message);
    }
  } else if (id == "show_app") {
    if (auto st = main_window_or_stop(app)->show(); !st) {
      stop("Failed to show the main window: " + st.error().message);
    }
  }
}

}  // namespace orsel
