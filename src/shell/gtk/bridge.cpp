// Placeholder until the page bridge lands.
#include "shell/gtk/bridge.h"

namespace shell::gtk {

void attach_bridge(WebKitUserContentManager*, WebKitWebView*, std::shared_ptr<const BridgeHost>,
                   std::weak_ptr<Window>) {}

}  // namespace shell::gtk
