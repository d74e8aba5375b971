/*
 * Reads the wrapper configuration text into a WevoConfig. Each record shape pairs a type name with
 * its field names in a fixed order, and record::read_record hands the callback the index of each
 * field it meets, so every switch maps an index to one member. parse_wevo_config reads the top
 * record over a text-mode reader, and the reader's finish must also succeed. Any failure turns
 * into the reader's error text.
 */
#include "app/config/wevo_config.h"

#include <array>

namespace orsel {

namespace {

constexpr std::array<std::string_view, 3> kWevoFields = {"windows", "user_agent", "system_tray"};
constexpr record::Shape kWevoShape{"WevoConfig", kWevoFields};

constexpr std::array<std::string_view, 3> kPlatformFields = {"macos", "linux", "windows"};
constexpr record::Shape kPlatformShape{"PlatformSpecific", kPlatformFields};

// The order of these names must match the case numbers in read_window_config. Index 9, the last,
// is handled by the default branch (activation_shortcut).
constexpr std::array<std::string_view, 10> kWindowFields = {"url",
                                                            "hide_title_bar",
                                                            "fullscreen",
                                                            "width",
                                                            "height",
                                                            "resizable",
                                                            "url_type",
                                                            "always_on_top",
                                                            "disabled_web_shortcuts",
                                                            "activation_shortcut"};
constexpr record::Shape kWindowShape{"WindowConfig", kWindowFields};

template <class T, class ReadValue>
bool read_platform_specific(record::Reader& r, PlatformSpecific<T>& out, ReadValue read_value) {
  return record::read_record(r, kPlatformShape, [&](std::size_t i) {
    // Listed in the same order as kPlatformFields, so index 0 is macos, 1 is linux and 2 is
    // windows.
    T* const values[] = {&out.macos, &out.linux, &out.windows};
    return read_value(r, *values[i]);
  });
}

}  // namespace

std::optional<std::size_t> match_window_config_key(std::string_view key) {
  // The index uses the same numbering as kWindowFields and the switch below.
  return record::match_field(kWindowShape, key);
}

bool read_window_config(record::Reader& r, WindowConfig& out) {
  return record::read_record(r, kWindowShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        return record::read_text(r, out.url);
      case 1:
        return record::read_switch(r, out.hide_title_bar);
      case 2:
        return record::read_switch(r, out.fullscreen);
      case 3:
        return record::read_f64(r, out.width);
      case 4:
        return record::read_f64(r, out.height);
      case 5:
        return record::read_switch(r, out.resizable);
      case 6:
        return record::read_text(r, out.url_type);
      case 7:
        return record::read_switch(r, out.always_on_top);
      case 8:
        return record::read_switch(r, out.disabled_web_shortcuts);
      default:
        return record::read_text(r, out.activation_shortcut);
    }
  });
}

bool read_window_config_list(record::Reader& r, std::vector<WindowConfig>& out) {
  out.clear();
  const bool ok = record::read_list(r, [&] {
    WindowConfig window;
    if (!read_window_config(r, window)) return false;
    out.push_back(std::move(window));
    return true;
  });
  // A failed list keeps none of the windows read before the error.
  if (!ok) out.clear();
  return ok;
}

shell::Result<WevoConfig> parse_wevo_config(std::string_view text) {
  record::Reader r(text, record::Mode::Text);
  WevoConfig config;
  const bool ok = record::read_record(r, kWevoShape, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_window_config_list(r, config.windows);
      case 1:
        // The value reader picks the field type: read_text fills the strings here, and read_switch
        // fills the bools below.
        return read_platform_specific(r, config.user_agent, record::read_text);
      default:
        return read_platform_specific(r, config.system_tray, record::read_switch);
    }
  });
  // A record that reads fine still fails if finish reports an error.
  if (!ok || !r.finish()) return shell::Error{r.error_text()};
  return config;
}

}  // namespace orsel
