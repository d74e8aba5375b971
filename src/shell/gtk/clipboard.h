// The desktop's clipboard (the CLIPBOARD selection, what Copy and Paste use). Internal to the GTK
// backend.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace shell::gtk {

// Main thread. The program holds the text until another program takes the clipboard.
void write_clipboard_text(const std::string& text);

// Main thread. Asks the clipboard's owner for its text and returns at once; `done` runs on the
// main thread with the text, or none when the clipboard holds no text.
void read_clipboard_text(std::function<void(std::optional<std::string>)> done);

}  // namespace shell::gtk
