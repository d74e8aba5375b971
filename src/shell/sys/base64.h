// Base64 (RFC 4648, with padding), the form in which bytes cross the page bridge inside a JSON
// text. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

std::string base64_encode(std::string_view bytes);
// Appends the base64 text of `bytes` to `out`.
void base64_encode_to(std::string_view bytes, std::string& out);
// None when the text is not base64: a character outside the alphabet, a length that is not a
// multiple of four, padding anywhere but at the end, or bits left over after the last byte.
std::optional<std::string> base64_decode(std::string_view text);
// The same rules, straight into `out` (whose contents it replaces); false, with `out` empty, when
// the text is not base64.
bool base64_decode_to(std::string_view text, std::vector<std::uint8_t>& out);
// The same rules, onto the end of `out`, which a caller that reserved room for the whole keeps
// from being copied as it grows; false, with `out` as it was, when the text is not base64.
bool base64_decode_append(std::string_view text, std::string& out);
// The number of bytes that `text` stands for, judged by its length and padding alone; none when
// its length is not a multiple of four.
std::optional<std::size_t> base64_decoded_size(std::string_view text);

// Bytes as the page script turns them into a Uint8Array, the JSON text {"$bytes":"<base64>"},
// made without a JSON value in between (a file of many megabytes would be copied and escaped
// character by character).
std::string bytes_value_text(std::string_view bytes);

}  // namespace shell
