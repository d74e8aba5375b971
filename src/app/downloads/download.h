// The download commands: save a file fetched by HTTP GET, or handed over as bytes, into the
// user's download folder under a free name, with start and success or failure toasts.
#pragma once

#include "app/downloads/params.h"
#include "shell/shell.h"

namespace orsel {

// Called at most once with the command's outcome: success, or failure with the text for the
// page. Never called when the command ends without a result (the main window is gone, or the
// event loop no longer takes work); dropping it then leaves the page's call unanswered.
using CommandDone = shell::MoveOnlyFunction<void(shell::Status)>;

// Both show the start toast at once; a bounded number of downloads runs at a time and the
// others wait their turn without holding a thread. Both start on a worker thread; `download_file`
// may finish later on another thread, without holding a worker while it waits for the network.
void download_file(const shell::AppHandle& app, DownloadFileParams params, CommandDone done);
void download_file_by_binary(const shell::AppHandle& app, BinaryDownloadParams params,
                             CommandDone done);

// A blob or data address of the page, saved by the main window's web view itself (the engine's
// own download, with the engine download handler's name rule and toasts; `filename` is the
// engine's name for it, "" to let the address name it). Answers once the download has ended. Any
// other address is refused with the start and failure toasts.
void download_by_web_view(const shell::AppHandle& app, DownloadFileParams params,
                          CommandDone done);

// Any thread. Says on the standard error stream why the download of `name` failed: the failure
// toast only says that it did.
void report_download_failure(std::string_view name, std::string_view reason);

}  // namespace orsel
