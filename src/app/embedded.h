// Everything built into the program: configuration texts, page scripts, icons and assets.
// Generated from config/ and src/scripts/ by tools/embed at build time.
#pragma once

#include <span>
#include <string_view>

#include <embedded.h>  // tools/embedded.h: Rgba, Asset (quotes would find this file itself)

namespace orsel::embedded {

// Per program (see orsel_add_program in CMakeLists.txt).
extern const std::string_view wevo_config;
extern const std::string_view shell_config;
// The host name of the wrapper configuration's first window address, read when the program is
// built; empty when that address has no plain host name.
extern const std::string_view site_host;
extern const std::span<const orsel_embed::Asset> assets;

// Shared by every program.
extern const std::string_view toast_script;
extern const std::string_view event_script;
extern const std::string_view style_script;
extern const std::string_view custom_script;
extern const orsel_embed::Rgba window_icon;
extern const orsel_embed::Rgba tray_icon;

}  // namespace orsel::embedded
