// Placeholder until the tray menu lands.
#include "app/menu/tray.h"

namespace orsel {

shell::Tray make_tray() {
  return shell::Tray{"", {{"show_app", "Show"}, {"hide_app", "Hide"}, {"quit", "Quit"}}};
}

void handle_tray_event(const shell::AppHandle&, const shell::TrayEvent&) {}

}  // namespace orsel
