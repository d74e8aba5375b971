// What the application does with window events: a close request closes the window itself.
#pragma once

#include "shell/shell.h"

namespace orsel {

void handle_window_event(const shell::WindowEvent& event);

}  // namespace orsel
