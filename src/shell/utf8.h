// Strict UTF-8 checking, shared by everything that takes text from outside: no overlong forms,
// no surrogates, nothing above U+10FFFF. NUL characters are valid.
#pragma once

#include <string_view>

namespace shell {

bool valid_utf8(std::string_view text);

}  // namespace shell
