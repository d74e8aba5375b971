// The rules of the page API's dialogs that need no display: file filters and how a dialog's
// outcome becomes the page's answer. The dialogs themselves live with the backend.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace shell {

// One entry of a file dialog's filter list: a name the user reads and the extensions it shows.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" shows every file
};

// The name pattern that shows files with this extension in any letter case ("png" gives
// "*.[pP][nN][gG]"); "*" gives "*". A leading dot is dropped. Fails with a clear text for an
// empty extension or one that holds '/', a NUL or a glob character.
Result<std::string> extension_pattern(std::string_view extension);

// The patterns of a whole filter, in the filter's order; fails as extension_pattern does, or when
// the filter has no name or no extension.
Result<std::vector<std::string>> filter_patterns(const FileFilter& filter);

enum class MessageKind { Info, Warning, Error };

// "info", "warning" or "error"; anything else fails with a clear text.
Result<MessageKind> message_kind(std::string_view name);

// The buttons of a message dialog: message has OK, ask Yes and No, confirm OK and Cancel.
enum class MessageButtons { Ok, YesNo, OkCancel };

// How the user left a dialog: with its accepting button (OK, Yes, Open, Save), its declining one
// (No, Cancel), or by closing it some other way (Escape, the window's close button).
enum class DialogOutcome { Accepted, Declined, Dismissed };

// The page's answer to a message dialog: null for a plain message, however it was left; true or
// false for ask and confirm, where only the accepting button gives true.
nlohmann::json message_answer(MessageButtons buttons, DialogOutcome outcome);

// The page's answer to a file dialog: null when nothing was picked, else the one path, or the
// list of paths when the page asked for several.
nlohmann::json file_answer(DialogOutcome outcome, const std::vector<std::string>& paths,
                           bool multiple);

}  // namespace shell
