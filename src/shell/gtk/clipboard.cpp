#include "shell/gtk/clipboard.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace shell::gtk {

void write_clipboard_text(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                         static_cast<int>(text.size()));
}

namespace {

using ReadResult = Result<std::optional<std::string>>;

// One read, answered once: by the owner's text or by the deadline, whichever comes first.
struct PendingRead {
  std::function<void(ReadResult)> done;
  guint deadline = 0;

  void answer(ReadResult result) {
    if (deadline) g_source_remove(std::exchange(deadline, 0));
    if (auto finish = std::exchange(done, nullptr)) finish(std::move(result));
  }
};
using PendingReadPtr = std::shared_ptr<PendingRead>;

}  // namespace

void read_clipboard_text(std::function<void(ReadResult)> done) {
  auto read = std::make_shared<PendingRead>();
  read->done = std::move(done);
  read->deadline = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kClipboardReadTimeoutSeconds,
      [](gpointer data) -> gboolean {
        PendingRead& pending = **static_cast<PendingReadPtr*>(data);
        pending.deadline = 0;  // this source ends by returning
        pending.answer(
            ReadResult::fail("the program that holds the clipboard did not answer within " +
                             std::to_string(kClipboardReadTimeoutSeconds) + " s"));
        return G_SOURCE_REMOVE;
      },
      new PendingReadPtr(read), [](gpointer data) { delete static_cast<PendingReadPtr*>(data); });
  // GTK answers every request exactly once, with no text when the owner gives none.
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, const char* text, gpointer data) {
        std::unique_ptr<PendingReadPtr> pending(static_cast<PendingReadPtr*>(data));
        (*pending)->answer(text ? std::optional<std::string>(text) : std::nullopt);
      },
      new PendingReadPtr(std::move(read)));
}

}  // namespace shell::gtk
