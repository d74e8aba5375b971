// The page bridge: the shell's page script and the script message handler through which a page
// calls the host. Internal to the GTK backend.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.h"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace shell::gtk {

// What every window's bridge shares for the whole run.
struct BridgeHost {
  AppHandle app;
  std::string key;  // drawn at random once per run; known only to top frames' bridge scripts
  const Settings* settings = nullptr;
  PageCommandHandler page_command;  // the application's page-command table (main thread)
  // "plugin:<name>|<command>" calls that passed the access check (main thread).
  std::function<void(std::string_view plugin, std::string_view command, PageCall call)>
      plugin_command;
};

// Whether a message's key is the run's key: the whole text, its length included. An empty
// expected key matches nothing. Any thread.
bool same_key(std::string_view given, std::string_view expected);

// Adds the shell's page script (top frame only, at document start) to the content manager and
// registers the script message handler. Must be called before the application's initialization
// scripts are added, so the shell's script runs first. `window` is the window that shows the
// web view; `web_view` tells the page's address.
void attach_bridge(WebKitUserContentManager* manager, WebKitWebView* web_view,
                   std::shared_ptr<const BridgeHost> host, std::weak_ptr<Window> window);

}  // namespace shell::gtk
