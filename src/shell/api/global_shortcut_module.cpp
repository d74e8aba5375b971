// The global shortcut module: a page registers key combinations for its window and hears of
// their presses by asking for the next one (GlobalShortcuts::next_press); the shortcuts go when
// the page does.
#include "shell/api/operations.h"
#include "shell/gtk/shortcuts.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

GlobalShortcuts& shortcuts_of(const OperationCall& oc) {
  return global_shortcuts(oc.call.app().backend());
}

// One accelerator or a list of them; all are registered or none. Gives the host's name of each,
// by which the page's script files its handlers.
Result<json> register_shortcuts(OperationCall& oc) {
  std::vector<std::string> texts;
  if (oc.args.value("accelerators").is_string())
    texts.push_back(oc.args.text("accelerators"));
  else
    texts = oc.args.texts("accelerators");
  if (texts.empty()) throw ArgumentError{"`accelerators` names no shortcut"};
  auto names = shortcuts_of(oc).register_for_page(oc.call.window()->label(), texts);
  if (!names) return names.error();
  return json(names.value());
}

Result<json> unregister(OperationCall& oc) {
  const std::string text = oc.args.text("accelerator");
  auto name = shortcuts_of(oc).unregister(oc.call.window()->label(), text);
  if (!name) return name.error();
  return json(name.value());
}

Result<json> unregister_all(OperationCall& oc) {
  shortcuts_of(oc).unregister_all(oc.call.window()->label());
  return json(nullptr);
}

Result<json> is_registered(OperationCall& oc) {
  auto registered = shortcuts_of(oc).is_registered(oc.args.text("accelerator"));
  if (!registered) return registered.error();
  return json(registered.value());
}

// Answered with the name of the next press, or null once the page holds no shortcut.
Result<json> next_press(OperationCall& oc) {
  GlobalShortcuts& shortcuts = shortcuts_of(oc);
  auto call = std::make_shared<PageCall>(std::move(oc.call));
  shortcuts.next_press(call->window()->label(), [call](std::optional<std::string> name) {
    call->resolve(name ? json(std::move(*name)) : json(nullptr));
  });
  return json(nullptr);
}

}  // namespace

void add_global_shortcut_module(OperationTable& table) {
  table.push_back({"global_shortcut|register", RunOn::Main, register_shortcuts});
  table.push_back({"global_shortcut|unregister", RunOn::Main, unregister});
  table.push_back({"global_shortcut|unregister_all", RunOn::Main, unregister_all});
  table.push_back({"global_shortcut|is_registered", RunOn::Main, is_registered});
  table.push_back({"global_shortcut|next", RunOn::Main, next_press});
  table.back().long_wait = true;
}

}  // namespace shell::gtk
