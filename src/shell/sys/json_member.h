// Finding one long string member of a JSON object without parsing the object into values: a page's
// file contents arrive as one string of many megabytes, which a JSON parser would copy character
// by character. Any thread; no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace shell {

// Where the characters of a string value stand in the text: between its two quotes.
struct StringSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The value of the member `key` of the object that `text` holds, when that member appears once,
// its key is written without escapes and its value is a string without escapes or control
// characters; nothing otherwise (the caller then parses the text as usual, which also reports
// any fault). The text outside the value is not checked here: the caller parses it.
std::optional<StringSpan> plain_string_member(std::string_view text, std::string_view key);

}  // namespace shell
