/*
 * Checks a label that a page gives a new window against a length limit and a character set, and
 * returns the reason for the first check it fails.
 */
#include "shell/api/window_label.h"

#include <algorithm>

namespace shell {
namespace {

bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

}  // namespace

std::optional<std::string> refuse_window_label(std::string_view label) {
  // Emptiness is checked first, so its reason wins over the others.
  if (label.empty()) return "a window label cannot be empty";
  if (label.size() > kMaxWindowLabelBytes)
    return "a window label has at most " + std::to_string(kMaxWindowLabelBytes) + " characters";
  if (!std::all_of(label.begin(), label.end(), allowed))
    return "invalid window label `" + std::string(label) +
           "`: only letters a-z and A-Z, digits, '-', '/', ':' and '_' are allowed";
  return std::nullopt;
}

}  // namespace shell
