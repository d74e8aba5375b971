/*
 * Checks UTF-8 one character at a time: utf8_char_length measures the character at the front, and
 * valid_utf8 strips characters until the text is empty or one is malformed.
 */
#include "shell/utf8.h"

#include <cstdint>

namespace shell {

std::size_t utf8_char_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<uint8_t>(s[0]);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // Only the second byte's range depends on the lead byte; later bytes always take 80..BF.
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A character cut off at the end of the text counts as malformed.
  if (s.size() < len) return 0;
  const auto second = static_cast<uint8_t>(s[1]);
  if (second < lo || second > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = utf8_char_length(s);
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

}  // namespace shell
