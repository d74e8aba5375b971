/*
 * Converts bytes to and from standard base64 with '=' padding, and wraps encoded bytes in the
 * {"$bytes": ...} JSON text. Encoding appends to the caller's string after growing it once to the
 * exact final length. Decoding first takes the output length from the text's length and its
 * trailing '=' through base64_decoded_size; one shared template then fills a string or a byte
 * vector in place. A table built at compile time maps each character to its 6-bit value, or to -1.
 * Decoding rejects a length that is not a multiple of four, any character outside the alphabet and
 * nonzero leftover bits, and then leaves the output at its earlier size.
 */
#include "shell/sys/base64.h"

#include <array>
#include <cstdint>
#include <type_traits>

namespace shell {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte value starts at -1, so any character outside the 64-letter alphabet, '=' included,
// reads as invalid.
constexpr std::array<int8_t, 256> decode_table() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_to(bytes, out);
  return out;
}

void base64_encode_to(std::string_view bytes, std::string& out) {
  const std::size_t start = out.size();
  // Each started group of three bytes gives four characters: 5 bytes need (5+2)/3*4 = 8.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  std::size_t i = 0;
  const auto at = [&](std::size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One or two bytes may remain: with 5 bytes, rest is 2 and gives three characters and one '=';
  // rest 1 gives two characters and '=='.
  const std::size_t rest = bytes.size() - i;
  if (rest) {
    const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::string bytes_value_text(std::string_view bytes) {
  static constexpr std::string_view kOpen = "{\"$bytes\":\"";
  static constexpr std::string_view kClose = "\"}";
  std::string text;
  // The reserve is the exact total, so the appends and the encoding never reallocate.
  text.reserve(kOpen.size() + (bytes.size() + 2) / 3 * 4 + kClose.size());
  text.append(kOpen);
  base64_encode_to(bytes, text);
  text.append(kClose);
  return text;
}

namespace {

// Decodes `text` onto the end of `out` (a byte container, grown to fit); false, with `out` as it
// was, when it is not base64.
template <class Bytes>
bool decode_onto(std::string_view text, Bytes& out) {
  const auto size = base64_decoded_size(text);
  if (!size) return false;
  const std::size_t start = out.size();
  out.resize(start + *size);
  auto* o = out.data() + start;
  using Byte = std::remove_reference_t<decltype(*o)>;
  const std::size_t padding = text.size() / 4 * 3 - *size;
  const auto fail = [&] {
    out.resize(start);
    return false;
  };
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t pad = last ? padding : 0;
    uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding positions add zero bits, so every group still fills 24 bits and the bytes are
      // taken out the same way.
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      const int8_t d = kDecode[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return fail();
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // Bits that no byte takes must be zero: otherwise two texts would give the same bytes.
    if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return fail();
    *o++ = static_cast<Byte>(v >> 16);
    // An 8-character text ending in "==" decodes to 8/4*3-2 = 4 bytes; its last group writes only
    // its top byte.
    if (pad < 2) *o++ = static_cast<Byte>((v >> 8) & 0xff);
    if (pad < 1) *o++ = static_cast<Byte>(v & 0xff);
  }
  return true;
}

}  // namespace

std::optional<std::size_t> base64_decoded_size(std::string_view text) {
  if (text.size() % 4) return std::nullopt;
  std::size_t padding = 0;
  // Only the last one or two characters count as padding; a '=' anywhere else fails later at the
  // table lookup.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  return text.size() / 4 * 3 - padding;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  if (!decode_onto(text, out)) return std::nullopt;
  return out;
}

bool base64_decode_to(std::string_view text, std::vector<std::uint8_t>& out) {
  // Clearing first means a failure leaves `out` empty, while base64_decode_append keeps what was
  // already there.
  out.clear();
  return decode_onto(text, out);
}

bool base64_decode_append(std::string_view text, std::string& out) {
  return decode_onto(text, out);
}

}  // namespace shell
