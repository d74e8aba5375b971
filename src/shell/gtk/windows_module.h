// The windows module's reading of a page's request for a new window. Internal to the GTK backend;
// apart so that tests reach it without a display.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "shell/api/operations.h"

namespace shell::gtk {

// Sizes and positions that a page gives are logical pixels (CSS pixels). A window side beyond
// this is no window anyone can see whole: refused as bad input. Within it the window itself
// cuts what the page asks to what the screens show.
inline constexpr double kMaxWindowSide = 16384;
// Positions stay within what X11 can place at any scale.
inline constexpr double kMaxWindowCoordinate = 16384;
// Windows open at once, the main window included: each one may bring a web process of its own.
inline constexpr std::size_t kMaxWindows = 32;

// What windows.create(label, options) asks for; unset members take the defaults of the window
// the module builds.
struct NewWindow {
  std::string label;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<LogicalSize> size;
  std::optional<LogicalPosition> position;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool visible = true;
  bool fullscreen = false;
  bool focus = true;
};

// Reads {label, options} as windows.create sends them. A mistyped member, a number that is not
// finite (the page's NaN arrives as null), a size outside 1..kMaxWindowSide, a coordinate beyond
// kMaxWindowCoordinate or only one of x and y throws ArgumentError. The label is read as text;
// refuse_window_label judges it.
NewWindow read_new_window(const Args& args);

// A size {width, height} or a position {x, y} under `key`, in logical pixels, bounded as above.
LogicalSize read_window_size(const Args& args, std::string_view key);
LogicalPosition read_window_position(const Args& args, std::string_view key);

}  // namespace shell::gtk
