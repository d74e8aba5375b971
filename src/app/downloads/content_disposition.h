// The file name an HTTP answer gives in its Content-Disposition header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orsel {

// The name of `filename*` (RFC 5987: UTF-8 or ISO-8859-1, percent-encoded; given as UTF-8)
// when it is present and readable, else that of `filename` (a token or a quoted string, its bytes
// read as UTF-8, or as ISO-8859-1 when they are not UTF-8), else none. The name is otherwise
// returned as sent: whether it can be used as a file name is the caller's question.
std::optional<std::string> content_disposition_filename(std::string_view header);

// The name to save an answer's body under, when its Content-Disposition header (the value; ""
// for none) gives one that, mended (file_names.h), is a plain file name.
std::optional<std::string> answer_file_name(std::string_view header);

}  // namespace orsel
