#include "shell/shell.h"

namespace shell {

Status run_application(Builder::Parts, Context) { return Status::fail("no backend yet"); }

}  // namespace shell
