// The user's locale as a BCP 47 language tag, from the POSIX locale variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// "de_AT.UTF-8" → "de-AT", "sr_RS@latin" → "sr-Latn-RS", "fr" → "fr"; none for "C", "POSIX",
// the empty text and anything that is not language[_TERRITORY][.codeset][@modifier].
std::optional<std::string> bcp47_from_posix(std::string_view locale);

// Any thread. The first of LC_ALL, LC_MESSAGES and LANG that is set and not empty, as a tag.
std::optional<std::string> environment_locale();

}  // namespace shell
