// The application names the shell's file-descriptor owner and whole-write loop as its own.
#pragma once

#include "shell/sys/unique_fd.h"

namespace orsel {

using shell::system_error_text;
using shell::UniqueFd;
using shell::write_all;

}  // namespace orsel
