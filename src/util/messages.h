// The texts of the download toasts, in English or Chinese after the user's LANG.
#pragma once

#include <string>
#include <string_view>

namespace orsel {

enum class DownloadMessage { Start = 0, Success = 1, Failure = 2 };

// Reads LANG at every call: Chinese when it is valid UTF-8 and begins with the bytes "zh" (lower
// case only), English otherwise.
std::string download_message(DownloadMessage which);

// Writes why a download failed to standard error, beside the failure toast that tells the user
// only that it did: "orsel: download failed: <why>".
void log_download_failure(std::string_view why);

}  // namespace orsel
