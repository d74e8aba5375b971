// The shell's own page API calls (opening an address with the system's handler, the window
// handle), carried out for pages that passed the access check, and the reading of a page's
// address that the check compares. Internal to the GTK backend.
#pragma once

#include <cstdint>
#include <string_view>

#include "shell/access.h"
#include "shell/shell.h"

typedef struct _WebKitWebView WebKitWebView;

namespace shell::gtk {

// The page's address as the access check compares it: scheme and host name as address parsing
// normalizes them; an IP address (v4 or v6) counts as no host name.
PageOrigin page_origin(std::string_view url);

// Only web, mail and telephone addresses go to the system's default handler.
bool may_open(std::string_view url);

// The last mouse button press the web view saw: a window drag needs its button and time.
struct ButtonPress {
  unsigned button = 0;  // 0: none yet
  uint32_t time = 0;
};

// Main thread. Answers `call`, one of the shell's page API calls, now or once its argument
// object has been read on a worker. `web_view` shows the calling page.
void run_page_api_call(PageCall call, WebKitWebView* web_view, ButtonPress last_press);

}  // namespace shell::gtk
