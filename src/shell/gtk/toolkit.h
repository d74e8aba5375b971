// The reading of a page's address that the access check compares, the address check of the shell
// module's open, and the mouse press a window drag needs. Internal to the GTK backend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/bridge/access.h"
#include "shell/shell.h"

typedef struct _GtkWindow GtkWindow;

namespace shell::gtk {

// The page's address as the access check compares it: scheme and host name as address parsing
// normalizes them; an IP address (v4 or v6) counts as no host name.
PageOrigin page_origin(std::string_view url);

// Only web, mail and telephone addresses go to the system's default handler.
bool may_open(std::string_view url);

// The page API's opening call.
inline constexpr std::string_view kOpenOperation = "shell|open";

// Main thread. Hands an address that may_open() lets through to the system's default handler;
// fails with the reason otherwise.
Status open_with_system(const std::string& url);

// The last mouse button press the web view saw: a window drag needs its button and time.
struct ButtonPress {
  unsigned button = 0;  // 0: none yet
  uint32_t time = 0;
};

// Main thread. Hands the drag of `window` to the window manager, which moves the window until the
// button is let go. The press's button must still be down: a drag started after the release
// would follow the pointer with no button to end it.
Status start_dragging(GtkWindow* window, ButtonPress press);

}  // namespace shell::gtk
