/*
 * Turns the first window record into the page's wevoConfig object and builds the hidden main
 * window from it. window_config_json writes its members into one growing string through
 * append_member, append_bool, append_json_string and append_json_number. build_main_window stops
 * the program on an empty window list, an unknown address kind or a failed build. Otherwise it
 * injects that object ahead of the embedded toast, event, style and custom scripts.
 */
#include "app/window/main_window.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "app/config/json_string.h"
#include "app/embedded.h"
#include "app/stop.h"

namespace orsel {
namespace {

// Shortest round-trip digits, laid out in plain notation for decimal exponents -5 to 15 (with
// ".0" on whole numbers) and in exponent notation ("1e16", "1.5e-7") otherwise.
void append_json_number(std::string& out, double value) {
  // NaN and infinities have no JSON number form, so they become null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The sign comes from the sign bit rather than a comparison, so -0.0 writes "-0.0"; the rest
  // works on the magnitude.
  if (std::signbit(value)) out += '-';
  value = std::fabs(value);
  if (value == 0) {
    out += "0.0";
    return;
  }
  char buffer[32];
  // Scientific form gives the shortest round-trip digits with a signed exponent of at least two
  // digits, e.g. 1200.5 gives "1.2005e+03".
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;  // 32 characters hold any double in scientific form
  const std::string_view text(buffer, end - buffer);
  const size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);            // "1.2005" -> "12005"
  std::string_view exponent_text = text.substr(e + 1);  // "+03", "-7"
  const bool negative_exponent = exponent_text.front() == '-';
  int exponent = 0;
  // Parsing starts after the sign character; leading zeros as in "07" read as 7.
  std::from_chars(exponent_text.data() + 1, exponent_text.data() + exponent_text.size(), exponent);
  if (negative_exponent) exponent = -exponent;
  const int length = static_cast<int>(digits.size());

  if (exponent >= 0 && exponent < 16) {
    // Whole numbers pad with zeros: 1200 is "1.2e+03", digits "12", length 2 <= 4, so "12" + "00"
    // + ".0" gives "1200.0". 1200.5 has length 5 and splits after four digits into "1200.5".
    if (length <= exponent + 1) {
      out += digits;
      out.append(exponent + 1 - length, '0');
      out += ".0";
    } else {
      out.append(digits, 0, exponent + 1);
      out += '.';
      out.append(digits, exponent + 1);
    }
  } else if (exponent < 0 && exponent >= -5) {
    // For 0.00012 ("1.2e-04"), three zeros follow "0." before "12".
    out += "0.";
    out.append(-exponent - 1, '0');
    out += digits;
  } else {
    // Beyond the plain range, e.g. 1.5e-7 from "1.5e-07", the exponent loses its plus sign and
    // zero padding through to_string.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
}

void append_member(std::string& out, std::string_view key) {
  // When the string holds only the opening brace, this is the first member, which takes no comma.
  if (out.size() > 1) out += ',';
  append_json_string(out, key);
  out += ':';
}

void append_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

}  // namespace

std::string window_config_json(const WindowConfig& window) {
  std::string out = "{";
  append_member(out, "url");
  append_json_string(out, window.url);
  append_member(out, "hide_title_bar");
  append_bool(out, window.hide_title_bar);
  append_member(out, "fullscreen");
  append_bool(out, window.fullscreen);
  append_member(out, "width");
  append_json_number(out, window.width);
  append_member(out, "height");
  append_json_number(out, window.height);
  append_member(out, "resizable");
  append_bool(out, window.resizable);
  append_member(out, "url_type");
  append_json_string(out, window.url_type);
  append_member(out, "always_on_top");
  append_bool(out, window.always_on_top);
  append_member(out, "disabled_web_shortcuts");
  append_bool(out, window.disabled_web_shortcuts);
  append_member(out, "activation_shortcut");
  append_json_string(out, window.activation_shortcut);
  out += '}';
  return out;
}

bool url_type_known(std::string_view url_type) {
  return url_type == "web" || url_type == "local";
}

shell::WindowPtr build_main_window(const shell::AppHandle& app, WevoConfig config,
                                   std::filesystem::path data_dir) {
  if (config.windows.empty()) stop("At least one window configuration is required");
  WindowConfig& window = config.windows.front();
  // Both kinds name the address the same way; the kind is only checked.
  if (!url_type_known(window.url_type)) stop("url type can only be web or local");
  // Built here because the next statement moves window.url into the builder.
  std::string config_script = "window.wevoConfig = " + window_config_json(window);

  shell::WindowBuilder builder(app, std::string(main_window_label), std::move(window.url));
  builder.title("")
      // The Windows entry on Linux too: see names::wrapper_platform.
      .user_agent(std::move(config.user_agent.windows))
      .fullscreen(window.fullscreen)
      .resizable(window.resizable)
      .visible(false)
      .inner_size(window.width, window.height)
      .file_drop_enabled(false)
      .always_on_top(window.always_on_top)
      .initialization_script(std::move(config_script))
      .initialization_script(std::string(embedded::toast_script))
      .initialization_script(std::string(embedded::event_script))
      .initialization_script(std::string(embedded::style_script))
      .initialization_script(std::string(embedded::custom_script))
      .data_directory(std::move(data_dir))
      .title(app.package_info().name);

  auto built = builder.build();
  if (!built) stop("Failed to build window: " + built.error().message);
  return std::move(built).value();
}

}  // namespace orsel
