// The page-command table: the application's commands by name.
#pragma once

#include "shell/shell.h"

namespace orsel {

// Main thread. Starts one detached task per accepted call; refuses any other name at once.
void dispatch_page_command(shell::PageCall call);

// Task bodies, on a worker thread: read `params`, run the command, answer the page.
void download_file_command(shell::PageCall call);
void download_file_by_binary_command(shell::PageCall call);
void download_by_web_view_command(shell::PageCall call);

}  // namespace orsel
