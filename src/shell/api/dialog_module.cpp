// The dialog module: file dialogs (open, save) and message dialogs (message, ask, confirm), each
// modal to the window of the page that asked. Every path the user picks joins the file system
// module's scope for the rest of the run.
#include <memory>

#include "shell/api/dialog_rules.h"
#include "shell/api/operations.h"
#include "shell/gtk/backend.h"
#include "shell/gtk/dialogs.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

// The GTK window of the calling page's window, or null when the call comes from no window.
GtkWindow* parent_of(const PageCall& call) {
  return call.window() ? gtk_window_of(*call.window()) : nullptr;
}

// An absent or null `filters` gives no filters; any shape other than a list of objects throws
// ArgumentError.
std::vector<FileFilter> read_filters(const Args& options) {
  const json& list = options.value("filters");
  std::vector<FileFilter> filters;
  if (list.is_null()) return filters;
  const auto wrong = [] { throw ArgumentError{"`filters` must be a list of {name, extensions}"}; };
  if (!list.is_array()) wrong();
  for (const json& item : list) {
    if (!item.is_object()) wrong();
    const Args filter(item);
    // Only the types of `name` and `extensions` are read here; their content is checked by
    // filter_patterns below.
    filters.push_back({filter.text("name"), filter.texts("extensions")});
  }
  return filters;
}

Result<json> show_file(OperationCall& oc, bool save) {
  const Args options = oc.args.object("options");
  FileDialogRequest request;
  request.save = save;
  // Only an open dialog reads `directory` and `multiple`; a save dialog leaves them as
  // FileDialogRequest sets them.
  if (!save) {
    request.directory = options.flag("directory", false);
    request.multiple = options.flag("multiple", false);
  }
  request.title = options.optional_text("title");
  request.default_path = options.optional_text("defaultPath");
  request.filters = read_filters(options);
  // Every filter is checked before the dialog opens, so a bad extension fails the call and no
  // dialog appears; the patterns made here are not kept.
  for (const FileFilter& filter : request.filters)
    if (auto patterns = filter_patterns(filter); !patterns) return patterns.error();

  // The call moves into shared ownership so that the dialog's callback, which runs later, can
  // still give the page its answer.
  auto call = std::make_shared<PageCall>(std::move(oc.call));
  GtkWindow* parent = parent_of(*call);
  // These flags are copied out of the request for the callback, which sees neither the request nor
  // oc.
  const bool multiple = request.multiple;
  const bool folders = request.directory;
  show_file_dialog(parent, request,
                   [call, multiple, folders](DialogOutcome outcome, std::vector<std::string> paths) {
                     // What the user picked, the page may read and write for the rest of the run:
                     // a folder with everything in it.
                     if (outcome == DialogOutcome::Accepted)
                       for (const std::string& path : paths)
                         allow_picked_path(call->app(), path, folders);
                     call->resolve(file_answer(outcome, paths, multiple));
                   });
  return json(nullptr);
}

Result<json> show_message(OperationCall& oc, MessageButtons buttons) {
  const Args options = oc.args.object("options");
  MessageRequest request;
  request.text = oc.args.text("text");
  request.buttons = buttons;
  // Without a `title` the product's name becomes the title; it is read here, before the call is
  // moved below.
  request.title = options.optional_text("title").value_or(oc.call.app().package_info().name);
  // `kind` is optional: an unknown one fails the call before any dialog is shown, and without one
  // the request keeps its default kind.
  if (const auto kind_name = options.optional_text("kind")) {
    auto kind = message_kind(*kind_name);
    if (!kind) return kind.error();
    request.kind = kind.value();
  }
  auto call = std::make_shared<PageCall>(std::move(oc.call));
  // From here on the call is reached only through the shared pointer, since oc.call has been moved
  // from.
  show_message_dialog(parent_of(*call), request, [call, buttons](DialogOutcome outcome) {
    call->resolve(message_answer(buttons, outcome));
  });
  return json(nullptr);
}

}  // namespace

// Open and save share show_file, while message, ask and confirm share show_message, each with its
// own buttons.
void add_dialog_module(OperationTable& table) {
  table.push_back(
      {"dialog|open", RunOn::Main, [](OperationCall& oc) { return show_file(oc, false); }});
  table.push_back(
      {"dialog|save", RunOn::Main, [](OperationCall& oc) { return show_file(oc, true); }});
  table.push_back({"dialog|message", RunOn::Main,
                   [](OperationCall& oc) { return show_message(oc, MessageButtons::Ok); }});
  table.push_back({"dialog|ask", RunOn::Main,
                   [](OperationCall& oc) { return show_message(oc, MessageButtons::YesNo); }});
  table.push_back({"dialog|confirm", RunOn::Main,
                   [](OperationCall& oc) { return show_message(oc, MessageButtons::OkCancel); }});
}

}  // namespace shell::gtk
