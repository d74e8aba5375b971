// Strict UTF-8 checking, shared by everything that takes text from outside: no overlong forms,
// no surrogates, nothing above U+10FFFF. NUL characters are valid.
#pragma once

#include <cstddef>
#include <string_view>

namespace shell {

// Any thread. The length in bytes of the well-formed character that `text` starts with (1 for
// ASCII), or 0 when it starts with none (or is empty).
std::size_t utf8_char_length(std::string_view text);

// Any thread.
bool valid_utf8(std::string_view text);

}  // namespace shell
