#include "main/commands.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "app/downloads/download.h"
#include "app/downloads/params.h"
#include "orsel/names.h"

namespace orsel {
namespace {

constexpr std::string_view kDownloadFileByBinary = names::download_file_by_binary_command;
constexpr std::string_view kDownloadFile = names::download_file_command;
constexpr std::string_view kDownloadByWebView = names::download_by_web_view_command;

void start_task(shell::PageCall call, void (*body)(shell::PageCall)) {
  const shell::AppHandle app = call.app();
  // A pool that no longer takes tasks drops the closure, and with it the call, unanswered.
  app.spawn([call = std::move(call), body]() mutable { body(std::move(call)); });
}

// Reads the arguments and runs `command`; the call is answered once the command ends with a
// result, and released unanswered when it ends without one.
template <class Params>
void run_command(shell::PageCall call, shell::Result<Params> (*read)(std::string_view),
                 void (*command)(const shell::AppHandle&, Params, CommandDone)) {
  // Taken out of the call, the argument text (for the byte command, a whole file as base64) is
  // let go once it is read, not held while the command writes the file.
  auto params = read(call.take_args_json());
  if (!params) {
    call.reject(params.error().message);
    return;
  }
  const shell::AppHandle app = call.app();
  command(app, std::move(params).value(), [call = std::move(call)](shell::Status outcome) mutable {
    if (outcome)
      call.resolve(nullptr);
    else
      call.reject(outcome.error().message);
  });
}

}  // namespace

void dispatch_page_command(shell::PageCall call) {
  const std::string& name = call.command();
  if (name == kDownloadFileByBinary)
    return start_task(std::move(call), download_file_by_binary_command);
  if (name == kDownloadFile) return start_task(std::move(call), download_file_command);
  if (name == kDownloadByWebView) return start_task(std::move(call), download_by_web_view_command);
  call.reject("command " + name + " not found");
}

void download_file_command(shell::PageCall call) {
  run_command(std::move(call), read_download_file_args, download_file);
}

void download_file_by_binary_command(shell::PageCall call) {
  run_command(std::move(call), read_download_file_by_binary_args, download_file_by_binary);
}

void download_by_web_view_command(shell::PageCall call) {
  run_command(std::move(call), read_download_by_web_view_args, download_by_web_view);
}

}  // namespace orsel
