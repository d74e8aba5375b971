// The web engine's large static downloads, fetched again by the program's own downloader: the
// same name and toasts as the engine's downloads, at the network's pace.
#pragma once

#include "shell/shell.h"

namespace orsel {

// Main thread. Shows the start toast in the download's window, then fetches the address with
// the window's cookies for it, the web view's user agent and the engine's referrer, streaming the
// body into a file in the download folder that shows under the engine's name (made free) once
// complete; then the success toast. Any failure, also an answer other than 200 to this request,
// shows the failure toast, leaves nothing behind and writes its reason to standard error.
void refetch_engine_download(const shell::AppHandle& app, shell::RefetchableDownload download);

}  // namespace orsel
