// The desktop's clipboard (the CLIPBOARD selection, what Copy and Paste use). Internal to the GTK
// backend.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/result.h"

namespace shell::gtk {

// Main thread. The program holds the text until another program takes the clipboard.
void write_clipboard_text(const std::string& text);

// How long a read waits for the program that holds the clipboard. GTK itself waits about 30 s
// for each of the several text forms it asks for in turn, two minutes for an owner that hangs.
inline constexpr unsigned kClipboardReadTimeoutSeconds = 10;

// Main thread. Asks the clipboard's owner for its text and returns at once; `done` runs once on
// the main thread with the text, none when the clipboard holds no text, or a failure when the
// owner has not answered within kClipboardReadTimeoutSeconds.
void read_clipboard_text(std::function<void(Result<std::optional<std::string>>)> done);

}  // namespace shell::gtk
