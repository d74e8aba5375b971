#include "shell/gtk/recovery.h"

#include <webkit2/webkit2.h>

#include <optional>
#include <utility>

namespace shell::gtk {
namespace {

// The shell's page shown after the second end; its try-again button reloads the page.
std::string web_process_ended_page() {
  return R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>The page stopped</title>
<style>
  html { height: 100%; }
  body { height: 100%; margin: 0; display: flex; align-items: center; justify-content: center;
         font: 15px system-ui, sans-serif; color: #222; background: #f4f4f4; }
  main { max-width: 32em; padding: 2em; text-align: center; }
  h1 { font-size: 1.4em; font-weight: 600; margin: 0 0 .6em; }
  p { margin: 0 0 1.4em; line-height: 1.4; }
  button { font: inherit; padding: .5em 1.6em; }
</style></head>
<body><main>
<h1>The page stopped unexpectedly</h1>
<p>It stopped twice in a short time, so it was not loaded again on its own.</p>
<button id="retry" autofocus onclick="location.reload()">Try again</button>
</main></body></html>
)html";
}

struct Recovery {
  std::string address;
  std::optional<std::chrono::steady_clock::time_point> last_end;
};

void on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  // An end the program asked for (a window closing) is no failure.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto& recovery = *static_cast<Recovery*>(data);
  const auto now = std::chrono::steady_clock::now();
  const bool again_soon = recovery.last_end && now - *recovery.last_end < kWebProcessRetryWindow;
  recovery.last_end = now;

  const char* current = webkit_web_view_get_uri(web_view);
  const std::string page = current && *current ? current : recovery.address;
  if (!again_soon) {
    // A new web process starts with this load.
    webkit_web_view_load_uri(web_view, page.c_str());
    return;
  }
  // Shown under the page's own address: a reload, from the button or the keyboard, loads the
  // page itself again.
  const std::string html = web_process_ended_page();
  webkit_web_view_load_alternate_html(web_view, html.c_str(), page.c_str(), page.c_str());
}

void release(gpointer data, GClosure*) {
  delete static_cast<Recovery*>(data);
}

}  // namespace

void recover_web_process(WebKitWebView* web_view, std::string address) {
  if (!web_view) return;
  g_signal_connect_data(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                        new Recovery{std::move(address), std::nullopt}, release, GConnectFlags{});
}

}  // namespace shell::gtk
