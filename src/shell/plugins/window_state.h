// The window state plugin: remembers each window's size, position and state between runs in
// "<data home>/<bundle identifier>/.window-state".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace shell::window_state {

enum StateFlags : uint32_t {
  SIZE = 1,
  POSITION = 2,
  MAXIMIZED = 4,
  VISIBLE = 8,
  DECORATIONS = 16,
  FULLSCREEN = 32,
  ALL = 63,
};

struct Options {
  uint32_t flags = ALL;
  std::vector<std::string> denylist;          // windows left alone entirely
  std::vector<std::string> skip_initial_state;  // windows not restored when created
};

std::unique_ptr<Plugin> plugin(Options options = {});

// Updates every entry whose window exists from that window, then writes the state file.
Status save_window_state(const AppHandle& app, uint32_t flags);

}  // namespace shell::window_state
