// Placeholder until window events land.
#include "main/window_events.h"

namespace orsel {

void handle_window_event(const shell::WindowEvent&) {}

}  // namespace orsel
