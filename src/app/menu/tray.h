// The tray menu: Show, Hide (minimizes) and Quit.
#pragma once

#include "shell/shell.h"

namespace orsel {

// Menu items in the order the user sees them.
shell::Tray make_tray();

void handle_tray_event(const shell::AppHandle& app, const shell::TrayEvent& event);

}  // namespace orsel
