// Short messages shown in the page of a window through its page function wevoToast.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace orsel {

// The statement that shows `message`. The text goes in unescaped: callers pass only the fixed
// toast texts, which hold no quote, backslash or line break.
std::string toast_script(std::string_view message);

// Any thread; never waits for the page. Fails only when the event loop no longer takes work, and
// then the calling command must end without a result.
shell::Status show_toast(shell::Window& window, std::string_view message);

}  // namespace orsel
