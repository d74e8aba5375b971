// Global shortcut texts ("Ctrl+Alt+K") turned into GTK accelerator names ("<Ctrl><Alt>k").
#pragma once

#include <string>
#include <string_view>

#include "shell/result.h"

namespace shell::gtk {

// Modifier names and one key joined by '+', case-insensitive, blanks around parts ignored.
// Fails with "invalid shortcut <text>: <why>".
Result<std::string> to_gtk_accelerator(std::string_view shortcut);

}  // namespace shell::gtk
