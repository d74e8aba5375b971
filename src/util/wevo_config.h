// The wrapper configuration: which site the program shows and how.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace orsel {

template <class T>
struct PlatformSpecific {
  T macos;
  T linux;
  T windows;
};

struct WindowConfig {
  std::string url;
  bool hide_title_bar = false;
  bool fullscreen = false;
  double width = 0;
  double height = 0;
  bool resizable = false;
  std::string url_type;
  bool always_on_top = false;
  bool disabled_web_shortcuts = false;
  std::string activation_shortcut;
};

struct WevoConfig {
  std::vector<WindowConfig> windows;
  PlatformSpecific<std::string> user_agent;
  PlatformSpecific<bool> system_tray;
};

// A complete record, or one reading error whose message ends with " at line L column C".
shell::Result<WevoConfig> parse_wevo_config(std::string_view text);

}  // namespace orsel
