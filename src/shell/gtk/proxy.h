// The proxy the desktop names for an address.
#pragma once

#include <string>

#include "shell/result.h"

namespace shell {

// Any thread but the main thread: the answer may take long (a PAC script, a name look-up). Asks
// the system's proxy resolver (the desktop's own settings where the desktop provides them, else
// libproxy) which proxy serves `url`, and gives the first one a libcurl proxy text can name
// ("http://host:port", "socks5://host:port", ...), or "" for a direct connection. Fails with the
// resolver's reason, or when it names only proxies of other kinds.
Result<std::string> desktop_proxy_for(const std::string& url);

}  // namespace shell
