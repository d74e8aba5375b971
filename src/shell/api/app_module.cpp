// The application module: the product's name and version, the shell's own version, and showing
// and hiding every window at once.
#include <string>

#include "shell/api/operations.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

// The shell's own version, which moves with its page API rather than with the product.
constexpr const char* kShellVersion = "1.0.0";

// Every window, each one tried even when another fails; the first failure is the answer.
template <class Act>
Result<json> each_window(const OperationCall& oc, Act act) {
  std::optional<Error> first;
  for (const WindowPtr& window : oc.call.app().windows())
    if (Status s = act(*window); !s && !first) first = s.error();
  if (first) return *first;
  return json(nullptr);
}

}  // namespace

void add_app_module(OperationTable& table) {
  table.push_back({"app|get_name", RunOn::Worker, [](OperationCall& oc) -> Result<json> {
                     return json(oc.call.app().package_info().name);
                   }});
  table.push_back({"app|get_version", RunOn::Worker, [](OperationCall& oc) -> Result<json> {
                     return json(oc.call.app().package_info().version);
                   }});
  table.push_back({"app|get_shell_version", RunOn::Worker,
                   [](OperationCall&) -> Result<json> { return json(kShellVersion); }});
  table.push_back({"app|show", RunOn::Main, [](OperationCall& oc) {
                     return each_window(oc, [](Window& w) { return w.show(); });
                   }});
  table.push_back({"app|hide", RunOn::Main, [](OperationCall& oc) {
                     return each_window(oc, [](Window& w) { return w.hide(); });
                   }});
}

}  // namespace shell::gtk
