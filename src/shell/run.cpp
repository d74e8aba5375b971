// Builder::run joins the shell with its backend. It lives in a library of its own, so that the
// shell's core does not depend on the backend that depends on it.
#include "shell/backend.h"

namespace shell {

Status Builder::run(Context context) {
  auto backend = gtk::create_backend(std::move(*parts_), std::move(context));
  if (!backend) return backend.error();
  return backend.value()->run();
}

void handle_exit_signals() {
  gtk::handle_exit_signals();
}

}  // namespace shell
