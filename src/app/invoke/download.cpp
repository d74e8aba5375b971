// Placeholder until the download commands land.
#include "app/invoke/download.h"

namespace orsel {

void download_file(const shell::AppHandle&, DownloadFileParams, CommandDone done) {
  done(shell::Status::fail("not implemented"));
}

void download_file_by_binary(const shell::AppHandle&, BinaryDownloadParams, CommandDone done) {
  done(shell::Status::fail("not implemented"));
}

}  // namespace orsel
