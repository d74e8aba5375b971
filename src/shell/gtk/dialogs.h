// File and message dialogs, each modal to the window that asked. Internal to the GTK backend.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/api/dialog_rules.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace shell::gtk {

struct FileDialogRequest {
  bool save = false;
  bool directory = false;  // open only: pick folders instead of files
  bool multiple = false;   // open only: several at once
  std::optional<std::string> title;
  // An existing folder opens there; a file path opens its folder with the file named.
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;  // already checked with filter_patterns
};

// Main thread. Shows GTK's native file chooser (a desktop portal's where one runs) and calls
// `done` on the main thread once the user has left it, with the picked paths (none when
// cancelled). The dialog lives until then even when the caller forgets it.
void show_file_dialog(GtkWindow* parent, const FileDialogRequest& request,
                      std::function<void(DialogOutcome, std::vector<std::string>)> done);

struct MessageRequest {
  std::string text;
  std::string title;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
};

// Main thread. Shows a message dialog and returns at once; `done` runs on the main thread when the
// user leaves it. The accepting button is the default, so Enter accepts and Escape dismisses.
void show_message_dialog(GtkWindow* parent, const MessageRequest& request,
                         std::function<void(DialogOutcome)> done);

// Main thread. The page's `confirm` in `web_view` asks with the confirm dialog (OK and Cancel,
// titled `title`, modal to the view's window) and gets true for OK only. The engine holds the
// page's call until the dialog is answered, as a browser does.
void ask_script_confirms(WebKitWebView* web_view, const std::string& title);

}  // namespace shell::gtk
