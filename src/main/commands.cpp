// Placeholder until the page-command table lands.
#include "main/commands.h"

#include <nlohmann/json.hpp>

namespace orsel {

void dispatch_page_command(shell::PageCall call) {
  call.reject("command " + call.command() + " not found");
}
void download_file_command(shell::PageCall) {}
void download_file_by_binary_command(shell::PageCall) {}

}  // namespace orsel
