// The clipboard module: the text of the desktop's clipboard, written and read without waiting on
// the program that holds it.
#include <climits>

#include "shell/api/operations.h"
#include "shell/gtk/clipboard.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

Result<json> write_text(OperationCall& oc) {
  const std::string text = oc.args.text("text");
  if (text.size() > INT_MAX) return Result<json>::fail("the text is too long for the clipboard");
  write_clipboard_text(text);
  return json(nullptr);
}

// Null when the clipboard holds no text.
Result<json> read_text(OperationCall& oc) {
  auto call = std::make_shared<PageCall>(std::move(oc.call));
  read_clipboard_text([call](Result<std::optional<std::string>> text) {
    if (!text) return call->reject(text.error().message);
    call->resolve(text.value() ? json(std::move(*text.value())) : json(nullptr));
  });
  return json(nullptr);
}

}  // namespace

void add_clipboard_module(OperationTable& table) {
  table.push_back({"clipboard|write_text", RunOn::Main, write_text});
  table.push_back({"clipboard|read_text", RunOn::Main, read_text});
}

}  // namespace shell::gtk
