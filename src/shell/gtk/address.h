// Where a window's address points: resolved as a reference against the application's own
// origin, which serves the built-in assets.
#pragma once

#include <string>
#include <string_view>

#include "shell/result.h"

namespace shell::gtk {

// The custom scheme and origin under which the built-in assets are served.
inline constexpr std::string_view kAssetScheme = "orsel";
inline constexpr std::string_view kAssetOrigin = "orsel://localhost/";

// An absolute address stands for itself (a bare host gains "/"), "index.html" stands for the
// origin itself, any other relative text names an asset under the origin. A data: address, or
// text that is no address at all, is an error.
Result<std::string> resolve_window_address(std::string_view url);

// Whether a page's request for a new window at `address` gets a window of the program: a blank
// one (no address, about:blank) that the page writes into, or a blob: or data: address that only
// the page can give (a preview it made). Any other address is the web's, which the program opens
// in the system's browser instead. The engine gives the address as parsed, scheme in lower case.
bool opens_program_window(std::string_view address);

}  // namespace shell::gtk
