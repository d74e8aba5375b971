// The web engine's own downloads (a link with a download name that no page script took, an
// attachment answer, an answer the view cannot show, blob and data links): saved into the
// download folder like the download commands' files, with the same toasts.
#pragma once

#include <memory>
#include <string>

#include "shell/shell.h"

namespace orsel {

// The name to save under: the answer's Content-Disposition name (filename* before filename),
// else the engine's name (a link's download name), else the address's last path segment; a name
// that is no plain file name is mended, and "download" stands in when nothing is left.
std::string engine_download_name(const shell::EngineDownload& download);

// Main thread, like every call of the handler. Each download shows the start toast and then the
// success or the failure toast in the window whose page started it. The engine writes into a
// hidden folder of its own inside the download folder; the complete file then takes a free name
// there, never replacing an entry, and a failed or refused download (HTTP status 400 or more)
// leaves nothing behind.
std::shared_ptr<shell::DownloadHandler> engine_download_handler();

}  // namespace orsel
