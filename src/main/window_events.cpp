#include "main/window_events.h"

#include "app/stop.h"

namespace orsel {

void handle_window_event(const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  // Closing it ourselves (queued, so the window state plugin still sees the window during this
  // request) instead of letting the shell do it.
  if (auto st = event.window->close(); !st) {
    stop("Failed to close window " + event.window->label() + ": " + st.error().message);
  }
  event.prevent_close();
}

}  // namespace orsel
