// Strict UTF-8 checking, shared by everything that takes text from outside: no overlong forms,
// no surrogates, nothing above U+10FFFF. NUL characters are valid.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// Any thread. The length in bytes of the well-formed character that `text` starts with (1 for
// ASCII), or 0 when it starts with none (or is empty).
std::size_t utf8_char_length(std::string_view text);

// Any thread.
bool valid_utf8(std::string_view text);

// A byte stream that arrives in pieces (a program's output), as well-formed UTF-8 text piece by
// piece: a character split between two pieces comes whole with the later one, and each maximal
// run of bytes that cannot be part of a character becomes one U+FFFD, as a browser's TextDecoder
// does. One instance per stream; any thread, one call at a time.
class Utf8Pieces {
 public:
  // The text of what the piece before left incomplete and of `piece`, up to a character that
  // `piece` ends in the middle of (at most three bytes, kept for the next call).
  std::string next(std::string_view piece);
  // The stream has ended: U+FFFD for a character left incomplete, else nothing.
  std::string end();

 private:
  std::string carry_;
};

}  // namespace shell
