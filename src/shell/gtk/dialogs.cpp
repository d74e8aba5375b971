/*
 * Shows GTK file choosers and message dialogs modal to a parent window and passes each answer to
 * the caller's continuation on the main thread; it also takes over a web view's page confirms. A
 * file chooser's state is heap-held from show_file_dialog until on_file_response takes ownership,
 * reads the picked paths, hides the chooser and calls the continuation. A message dialog keeps its
 * continuation as the response signal's data, freed with that handler's closure. A page confirm is
 * wrapped in a HeldConfirm shared by the message dialog's continuation, so the engine hears false
 * if that continuation is dropped unanswered.
 */
#include "shell/gtk/dialogs.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>

#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

// What an open file chooser keeps until its answer: the chooser itself (GTK's native dialog is a
// plain object that nothing else holds) and the caller's continuation.
struct FileDialogState {
  GObjectPtr<GtkFileChooserNative> chooser;
  bool multiple = false;
  std::function<void(DialogOutcome, std::vector<std::string>)> done;
};

// Copies each filename GTK returns into the result and frees GTK's copies along with the list; an
// empty selection gives an empty vector.
std::vector<std::string> picked_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* list = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = list; item; item = item->next) {
    paths.emplace_back(static_cast<char*>(item->data));
    g_free(item->data);
  }
  g_slist_free(list);
  return paths;
}

void on_file_response(GtkNativeDialog* dialog, int response, gpointer data) {
  // Taken over here: the chooser goes once its answer is out, whatever the continuation does.
  std::unique_ptr<FileDialogState> state(static_cast<FileDialogState*>(data));
  // Disconnected first so that no later response reaches the state, which is freed when this
  // function returns.
  g_signal_handlers_disconnect_by_data(dialog, data);
  // Any response but ACCEPT (Cancel, closing the chooser) counts as Dismissed with no paths; paths
  // are read only on accept, before the chooser is hidden.
  const bool accepted = response == GTK_RESPONSE_ACCEPT;
  std::vector<std::string> paths;
  if (accepted) paths = picked_paths(GTK_FILE_CHOOSER(dialog));
  gtk_native_dialog_hide(dialog);
  state->done(accepted ? DialogOutcome::Accepted : DialogOutcome::Dismissed, std::move(paths));
}

void apply_default_path(GtkFileChooser* chooser, const FileDialogRequest& request) {
  // An absent or empty path leaves the chooser's own starting place.
  if (!request.default_path || request.default_path->empty()) return;
  const std::string& path = *request.default_path;
  if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
    return;
  }
  // For "/home/u/report.txt" the folder is "/home/u" (used only when the path is absolute and that
  // folder exists) and the name "report.txt"; a save prefills the name, an open selects the file
  // only if it exists.
  GCharPtr folder(g_path_get_dirname(path.c_str()));
  GCharPtr name(g_path_get_basename(path.c_str()));
  if (g_path_is_absolute(path.c_str()) && g_file_test(folder.get(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(chooser, folder.get());
  if (request.save)
    gtk_file_chooser_set_current_name(chooser, name.get());
  else if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
    gtk_file_chooser_set_filename(chooser, path.c_str());
}

// A confirm the engine holds the page's call for. However it ends (answered, or dropped when its
// window goes first) the engine hears of it, so the page's call never stays held; unanswered it
// gives false.
class HeldConfirm {
 public:
  // Takes its own reference so the dialog outlives the "script-dialog" signal that handed it over.
  explicit HeldConfirm(WebKitScriptDialog* dialog) : dialog_(webkit_script_dialog_ref(dialog)) {}
  ~HeldConfirm() { answer(false); }
  HeldConfirm(const HeldConfirm&) = delete;
  HeldConfirm& operator=(const HeldConfirm&) = delete;

  // Only the first call reaches the engine; later calls, and the destructor's false after an
  // answer, do nothing because dialog_ is then null.
  void answer(bool confirmed) {
    if (!dialog_) return;
    webkit_script_dialog_confirm_set_confirmed(dialog_, confirmed);
    webkit_script_dialog_close(dialog_);
    webkit_script_dialog_unref(std::exchange(dialog_, nullptr));
  }

 private:
  WebKitScriptDialog* dialog_;
};

// Returning FALSE leaves the dialog to the engine's default handling; TRUE claims it. `data` is
// the title string owned by the handler connected in ask_script_confirms.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  // Alerts are the page bridge's; prompts and the leave-page question stay the engine's own.
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // A view not inside a toplevel window gets a dialog with no parent.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  MessageRequest request;
  request.text = webkit_script_dialog_get_message(dialog);
  request.title = *static_cast<const std::string*>(data);
  request.buttons = MessageButtons::OkCancel;
  // Held only by the continuation: if the message dialog goes with its parent and drops the
  // continuation, the destructor answers false.
  auto held = std::make_shared<HeldConfirm>(dialog);
  show_message_dialog(
      gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr, request,
      [held](DialogOutcome outcome) { held->answer(outcome == DialogOutcome::Accepted); });
  return TRUE;
}

// Info, and any value outside the named kinds, map to GTK_MESSAGE_INFO.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

}  // namespace

void show_file_dialog(GtkWindow* parent, const FileDialogRequest& request,
                      std::function<void(DialogOutcome, std::vector<std::string>)> done) {
  // Save wins over directory: a request with both set gets the SAVE action and the "Save File"
  // title.
  const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* fallback_title = request.save ? "Save File"
                               : request.directory
                                   ? (request.multiple ? "Open Folders" : "Open Folder")
                               : request.multiple ? "Open Files"
                                                  : "Open File";
  const std::string title = request.title.value_or(fallback_title);
  auto state = std::make_unique<FileDialogState>();
  state->chooser = adopt(gtk_file_chooser_native_new(title.c_str(), parent, action,
                                                     request.save ? "_Save" : "_Open", "_Cancel"));
  // Several picks apply only to open requests.
  state->multiple = request.multiple && !request.save;
  state->done = std::move(done);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(state->chooser.get());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, state->multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const FileFilter& filter : request.filters) {
    auto patterns = filter_patterns(filter);
    if (!patterns) continue;                            // the caller has checked them
    GtkFileFilter* gtk_filter = gtk_file_filter_new();  // floating: the chooser sinks it
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& pattern : patterns.value())
      gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  apply_default_path(chooser, request);
  // Ownership passes to on_file_response, which deletes the state when the chooser answers.
  FileDialogState* raw = state.release();
  g_signal_connect(raw->chooser.get(), "response", G_CALLBACK(on_file_response), raw);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(raw->chooser.get()));
}

void show_message_dialog(GtkWindow* parent, const MessageRequest& request,
                         std::function<void(DialogOutcome)> done) {
  const GtkButtonsType buttons = request.buttons == MessageButtons::YesNo ? GTK_BUTTONS_YES_NO
                                 : request.buttons == MessageButtons::OkCancel
                                     ? GTK_BUTTONS_OK_CANCEL
                                     : GTK_BUTTONS_OK;
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      message_type(request.kind), buttons, "%s", request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  // The default response matches the accepting button, so Enter answers Yes for YesNo and OK
  // otherwise.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), request.buttons == MessageButtons::YesNo
                                                          ? GTK_RESPONSE_YES
                                                          : GTK_RESPONSE_OK);
  // A dialog that goes with its parent never answers: the continuation is dropped with it.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
        auto& finish = *static_cast<std::function<void(DialogOutcome)>*>(data);
        // OK and Yes accept, No and Cancel decline; any other response, such as closing the
        // dialog's window, dismisses.
        const DialogOutcome outcome =
            response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ? DialogOutcome::Accepted
            : response == GTK_RESPONSE_NO || response == GTK_RESPONSE_CANCEL
                ? DialogOutcome::Declined
                : DialogOutcome::Dismissed;
        // Moved out before the widget is destroyed so the continuation no longer rests on the
        // signal's data; an emptied function is skipped, so a repeated response calls nothing.
        auto keep = std::move(finish);
        gtk_widget_destroy(GTK_WIDGET(self));
        if (keep) keep(outcome);
      }),
      new std::function<void(DialogOutcome)>(std::move(done)),
      [](gpointer data, GClosure*) {
        delete static_cast<std::function<void(DialogOutcome)>*>(data);
      },
      GConnectFlags{});
  gtk_widget_show(dialog);
}

// The title is copied to the heap and freed when the handler's closure goes; each call connects
// one more handler to the view.
void ask_script_confirms(WebKitWebView* web_view, const std::string& title) {
  g_signal_connect_data(
      web_view, "script-dialog", G_CALLBACK(on_script_dialog), new std::string(title),
      [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags{});
}

}  // namespace shell::gtk
