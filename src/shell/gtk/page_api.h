// The reading of a page's address that the access check compares, the address check of the shell
// module's open, and the mouse press a window drag needs. Internal to the GTK backend.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/access.h"
#include "shell/shell.h"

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

}  // namespace shell::gtk
