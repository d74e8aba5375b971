// The OAuth redirect plugin: on a page's request, a loopback HTTP listener that hands the first
// redirect address it receives back to the page.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace shell::oauth {

std::unique_ptr<Plugin> plugin();

}  // namespace shell::oauth
