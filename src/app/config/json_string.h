// Writing a text as a JSON string, for the page configuration object and for the descriptions of
// found values in reading errors.
#pragma once

#include <string>
#include <string_view>

namespace orsel {

// Appends `text` between double quotes. Escaped: the quotation mark, the backslash, \b \t \n \f \r
// by their short forms and every other character below U+0020 as \u00XX (lower-case digits);
// everything else, the slash and UTF-8 beyond ASCII included, goes through unchanged.
// `escape_delete` escapes U+007F too, for texts that a person reads rather than a JSON parser.
void append_json_string(std::string& out, std::string_view text, bool escape_delete = false);

}  // namespace orsel
