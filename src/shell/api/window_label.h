// The labels a page may give the windows it creates. A label names the window everywhere: in the
// page API, in the access entries and in the window state file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// Longer labels are no names a page needs, and each one is kept in the window state file.
inline constexpr std::size_t kMaxWindowLabelBytes = 128;

// Any thread. None when `label` may name a new window: 1 to kMaxWindowLabelBytes characters, each
// an ASCII letter, a digit, '-', '/', ':' or '_'. Else the reason, for the page.
std::optional<std::string> refuse_window_label(std::string_view label);

}  // namespace shell
