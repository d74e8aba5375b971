// The argument records of the page commands and how they are read from a call's argument object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace orsel {

struct DownloadFileParams {
  std::string url;
  std::string filename;
};

struct BinaryDownloadParams {
  std::string filename;
  std::vector<uint8_t> binary;
};

// `args_json` is the call's argument object as the page sent it (JSON text). Reads its member
// "params" into the record. On failure the error message is the whole reply text:
// "invalid args `params` for command `<name>`: <reason>".
shell::Result<DownloadFileParams> read_download_file_args(std::string_view args_json);
// The same record, for the command that has the web view download a page's address.
shell::Result<DownloadFileParams> read_download_by_web_view_args(std::string_view args_json);
shell::Result<BinaryDownloadParams> read_download_file_by_binary_args(std::string_view args_json);

}  // namespace orsel
