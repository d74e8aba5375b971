// What a web view does when its web process ends without being asked (killed, or a crash of the
// engine): the page is loaded again; when it ends again soon after, a short page of the shell's
// own says so and offers to try again, rather than loading and losing the page in a loop.
// Internal to the GTK backend.
#pragma once

#include <chrono>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace shell::gtk {

// A second end within this time of the one before shows the shell's page instead of a reload.
inline constexpr std::chrono::seconds kWebProcessRetryWindow{60};

// Watches `web_view` for the rest of its life. `address` is loaded again when the view has no
// address of its own yet. Main thread only.
void recover_web_process(WebKitWebView* web_view, std::string address);

}  // namespace shell::gtk
