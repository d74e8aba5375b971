// The texts of the download toasts, in English or Chinese after the user's LANG.
#pragma once

#include <string>

namespace orsel {

enum class DownloadMessage { Start = 0, Success = 1, Failure = 2 };

// Reads LANG at every call: Chinese when it is valid UTF-8 and begins with the bytes "zh" (lower
// case only), English otherwise.
std::string download_message(DownloadMessage which);

}  // namespace orsel
