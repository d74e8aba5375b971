// The set-up handler: opens the main window and registers the activation shortcut.
#pragma once

#include <filesystem>
#include <string>

#include "app/config/wevo_config.h"
#include "shell/shell.h"

namespace orsel {

// Main thread, once, before the event loop. Builds and shows the main window, then registers
// the activation shortcut unless its text is empty. Every failure stops the program; the result
// is always success.
shell::Status setup_main_window(const shell::AppHandle& app, WevoConfig config,
                                std::filesystem::path data_dir, std::string activation_shortcut);

// The activation shortcut's handler: hides the main window when it is visible (a minimized
// window counts as visible), otherwise shows it and gives it the keyboard focus.
void toggle_main_window(const shell::AppHandle& app);

}  // namespace orsel
