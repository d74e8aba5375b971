/*
 * Picks a download toast's text by indexing one of two fixed tables with the enum's value. The
 * Chinese table is chosen when LANG, read again at each call, is valid UTF-8 starting with "zh".
 */
#include "util/messages.h"

#include <cstdlib>
#include <string_view>

namespace orsel {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Fewer than extra bytes after the lead byte means the character is cut off, as with E4 B8 at
    // the end of the text.
    if (s.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      // Only the first continuation byte has the lead-dependent range; the others take any of
      // 80..BF.
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += extra + 1;
  }
  return true;
}

bool wants_chinese() {
  const char* lang = std::getenv("LANG");
  if (!lang) return false;
  const std::string_view value(lang);
  return valid_utf8(value) && value.starts_with("zh");
}

}  // namespace

std::string download_message(DownloadMessage which) {
  static constexpr std::string_view english[] = {
      "Start downloading~",
      "Download successful, saved to download directory~",
      "Download failed, please check your network connection~",
  };
  static constexpr std::string_view chinese[] = {
      "开始下载中~",
      "下载成功，已保存到下载目录~",
      "下载失败，请检查你的网络连接~",
  };
  // Start, Success and Failure are 0, 1 and 2, so the index fits both three-entry tables.
  const auto index = static_cast<size_t>(which);
  return std::string(wants_chinese() ? chinese[index] : english[index]);
}

}  // namespace orsel
