/*
 * Builds the main window at set-up and ties the activation shortcut to a toggle that hides or
 * shows it. setup_main_window runs first and registers a shortcut whose handler calls
 * toggle_main_window with a copy of the app handle. Both send each failed shell call through
 * check, which stops the program with the operation's text and the shell's message.
 */
#include "main/setup.h"

#include <utility>

#include "app/stop.h"
#include "app/window/main_window.h"

namespace orsel {
namespace {

// Stops the program on failure, so callers go on only after success; the message is the operation
// text, a colon and the shell's error message.
void check(const shell::Status& status, std::string_view operation) {
  if (!status) stop(std::string(operation) + ": " + status.error().message);
}

}  // namespace

shell::Status setup_main_window(const shell::AppHandle& app, WevoConfig config,
                                std::filesystem::path data_dir, std::string activation_shortcut) {
  shell::WindowPtr window = build_main_window(app, std::move(config), std::move(data_dir));
  // Shown whatever the saved window state said, but without taking the focus.
  check(window->show(), "Failed to show the main window");
  if (activation_shortcut.empty()) return {};

  // The handle is captured by value, so the handler can still use it whenever the shortcut fires
  // after set-up has returned.
  auto registered = app.register_global_shortcut(activation_shortcut,
                                                 [handle = app] { toggle_main_window(handle); });
  if (!registered) stop("Error registering global evoke shortcuts!: " + registered.error().message);
  return {};
}

void toggle_main_window(const shell::AppHandle& app) {
  // The window is looked up by its label at each press, and a missing one stops the program.
  shell::WindowPtr window = app.get_window(main_window_label);
  if (!window)
    stop("Failed to toggle the main window: no window labelled " + std::string(main_window_label));
  auto visible = window->is_visible();
  if (!visible) stop("Failed to query the main window's visibility: " + visible.error().message);
  if (visible.value()) {
    check(window->hide(), "Failed to hide the main window");
    return;
  }
  // The hidden case returned above, so focus is asked for only after a successful show.
  check(window->show(), "Failed to show the main window");
  check(window->set_focus(), "Failed to focus the main window");
}

}  // namespace orsel
