#include "shell/sys/utf8.h"

#include <cstdint>

namespace shell {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How one character starts: the bytes its first byte calls for (0 when that byte starts none),
// and how many bytes of `s` from its start fit that form.
struct Start {
  std::size_t needed = 0;
  std::size_t fitting = 0;
};

Start character_start(std::string_view s) {
  if (s.empty()) return {};
  const auto c = static_cast<uint8_t>(s[0]);
  if (c < 0x80) return {1, 1};
  std::size_t len = 0;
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
    return {};
  }
  Start start{len, 1};
  for (; start.fitting < len && start.fitting < s.size(); ++start.fitting) {
    const auto b = static_cast<uint8_t>(s[start.fitting]);
    if (start.fitting == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  return start;
}

}  // namespace

std::size_t utf8_char_length(std::string_view s) {
  const Start start = character_start(s);
  return start.needed != 0 && start.fitting == start.needed ? start.needed : 0;
}

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = utf8_char_length(s);
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::string Utf8Pieces::next(std::string_view piece) {
  std::string joined;
  std::string_view s = piece;
  if (!carry_.empty()) {
    joined = std::move(carry_) + std::string(piece);
    carry_.clear();
    s = joined;
  }
  std::string text;
  text.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t ascii = i;
    while (ascii < s.size() && static_cast<uint8_t>(s[ascii]) < 0x80) ++ascii;
    text.append(s, i, ascii - i);
    i = ascii;
    if (i == s.size()) break;
    const Start start = character_start(s.substr(i));
    if (start.needed != 0 && start.fitting == start.needed) {
      text.append(s, i, start.needed);
      i += start.needed;
    } else if (start.needed != 0 && i + start.fitting == s.size()) {
      carry_.assign(s, i);  // the rest of the character is in the next piece
      break;
    } else {
      text.append(kReplacement);
      i += start.fitting == 0 ? 1 : start.fitting;
    }
  }
  return text;
}

std::string Utf8Pieces::end() {
  if (carry_.empty()) return {};
  carry_.clear();
  return std::string(kReplacement);
}

}  // namespace shell
