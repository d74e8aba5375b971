// Where the program cannot go on: message on standard error, exit status 101, no dialog.
#pragma once

#include <string_view>

namespace orsel {

[[noreturn]] void stop(std::string_view message);

}  // namespace orsel
