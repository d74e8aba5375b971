// The wrapper configuration: which site the program shows and how.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/record_reader.h"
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

// The pieces of the reading, on a reader over the configuration text. Each gives false when the
// reader holds an error; nothing read so far is kept then.
bool read_window_config_list(record::Reader& r, std::vector<WindowConfig>& out);
bool read_window_config(record::Reader& r, WindowConfig& out);
// The number (0 to 9, in declaration order) of the field that an object key names, if any.
std::optional<std::size_t> match_window_config_key(std::string_view key);

}  // namespace orsel
