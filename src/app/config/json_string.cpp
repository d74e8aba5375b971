/*
 * Writes a text as a quoted JSON string, one character at a time: a switch gives the short
 * escapes, and the default branch hex-encodes the remaining control characters.
 */
#include "app/config/json_string.h"

namespace orsel {

void append_json_string(std::string& out, std::string_view text, bool escape_delete) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || (escape_delete && c == 0x7F)) {
          out += "\\u00";
          out += hex[(c >> 4) & 0xf];
          out += hex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace orsel
