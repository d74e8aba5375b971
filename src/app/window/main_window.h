// The application's one main window and the page configuration object it gives every document.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app/config/wevo_config.h"
#include "orsel/names.h"
#include "shell/shell.h"

namespace orsel {

// The label under which every part of the program finds the main window.
inline constexpr std::string_view main_window_label = names::main_window;

// The compact JSON object the page receives as `wevoConfig`: the ten fields in declaration
// order, no whitespace, only the escapes JSON requires, and numbers in their shortest
// round-trip digits (1200.0, 1200.5, 1e16, 1.5e-7; null when not finite).
std::string window_config_json(const WindowConfig& window);

// True for the two address kinds a window record may name: "web" and "local", exactly.
bool url_type_known(std::string_view url_type);

// Main thread, inside the set-up handler. Builds the main window from the first window record,
// hidden; the caller shows it. Every failure stops the program.
shell::WindowPtr build_main_window(const shell::AppHandle& app, WevoConfig config,
                                   std::filesystem::path data_dir);

}  // namespace orsel
