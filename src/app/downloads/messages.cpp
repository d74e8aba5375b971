/*
 * Picks the toast text for a download event from two fixed tables, choosing the Chinese one when
 * LANG asks for it.
 */
#include "app/downloads/messages.h"

#include <cstdlib>
#include <string_view>

#include "shell/sys/utf8.h"

namespace orsel {
namespace {

bool wants_chinese() {
  const char* lang = std::getenv("LANG");
  if (!lang) return false;
  const std::string_view value(lang);
  return shell::valid_utf8(value) && value.starts_with("zh");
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
  // The enum values 0, 1 and 2 index both tables, so a new message needs an entry in each table at
  // the same position.
  const auto index = static_cast<size_t>(which);
  return std::string(wants_chinese() ? chinese[index] : english[index]);
}

}  // namespace orsel
