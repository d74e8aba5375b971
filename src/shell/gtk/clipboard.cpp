#include "shell/gtk/clipboard.h"

#include <gtk/gtk.h>

#include <memory>

namespace shell::gtk {

void write_clipboard_text(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                         static_cast<int>(text.size()));
}

void read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  using Done = std::function<void(std::optional<std::string>)>;
  // GTK answers every request exactly once, with no text when the owner gives none in time.
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const char* text, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        (*finish)(text ? std::optional<std::string>(text) : std::nullopt);
      },
      new Done(std::move(done)));
}

}  // namespace shell::gtk
