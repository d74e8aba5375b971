/*
 * Wraps a message in a double-quoted wevoToast call and has the window evaluate that statement in
 * its page.
 */
#include "app/downloads/toast.h"

namespace orsel {

std::string toast_script(std::string_view message) {
  std::string script = "wevoToast(\"";
  script += message;
  script += "\");";
  return script;
}

shell::Status show_toast(shell::Window& window, std::string_view message) {
  return window.eval_script(toast_script(message));
}

}  // namespace orsel
