#include "app/invoke/download.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "shell/paths.h"
#include "util/download_folder.h"
#include "util/file_names.h"
#include "util/http_client.h"
#include "util/messages.h"
#include "util/toast.h"

namespace orsel {
namespace {

constexpr std::string_view kMainWindow = "wevo";

// One command's window and answer. Every way out shows one closing toast and then answers,
// unless the toast cannot be handed to the window: the application is closing, and the call is
// left unanswered.
class Reporter {
 public:
  Reporter(shell::WindowPtr window, CommandDone done)
      : window_(std::move(window)), done_(std::move(done)) {}

  void succeed() { finish(DownloadMessage::Success, {}); }
  void fail(std::string text) {
    finish(DownloadMessage::Failure, shell::Status::fail(std::move(text)));
  }

 private:
  void finish(DownloadMessage which, shell::Status outcome) {
    if (!show_toast(*window_, download_message(which))) return;
    done_(std::move(outcome));
  }

  shell::WindowPtr window_;
  CommandDone done_;
};

// Steps shared by both commands: main window, start toast, name check, download folder, target
// name. None when the command ends without a result.
struct Start {
  Reporter reporter;
  std::filesystem::path folder;
  std::string target;  // empty: the reporter has already failed
};

std::optional<Start> start_download(const shell::AppHandle& app, const std::string& page_name,
                                    CommandDone done) {
  shell::WindowPtr window = app.get_window(kMainWindow);
  if (!window) return std::nullopt;
  if (!show_toast(*window, download_message(DownloadMessage::Start))) return std::nullopt;
  Start start{Reporter(std::move(window), std::move(done)), {}, {}};

  // The name is used as one entry directly in the download folder, never as a path.
  const std::string filename = replace_control_characters(page_name);
  if (!is_plain_file_name(filename)) {
    start.reporter.fail("Refused file name \"" + filename + "\": a plain file name is needed");
    return start;
  }
  auto folder = prepare_download_folder();
  if (!folder) {
    start.reporter.fail(folder.error().message);
    return start;
  }
  start.folder = std::move(folder).value();
  start.target =
      std::filesystem::path(unique_file_path((start.folder / filename).string())).filename();
  return start;
}

// Writes the pieces into a file that shows under the target name only once complete: a name
// taken meanwhile is "File exists", and a failure leaves no file.
void save(Reporter& reporter, const std::filesystem::path& folder, const std::string& target,
          std::span<const std::span<const char>> pieces) {
  auto staged = StagedFile::create(folder);
  if (!staged) return reporter.fail(staged.error().message);
  for (std::span<const char> piece : pieces)
    if (auto written = staged.value().write(piece); !written)
      return reporter.fail(written.error().message);
  if (auto published = staged.value().publish(target, NameChoice::Exact); !published)
    return reporter.fail(published.error().message);
  reporter.succeed();
}

}  // namespace

void download_file(const shell::AppHandle& app, DownloadFileParams params, CommandDone done) {
  auto start = start_download(app, params.filename, std::move(done));
  if (!start || start->target.empty()) return;
  Reporter& reporter = start->reporter;

  // One client, and so one network thread, serves every download of the application.
  std::string why;
  auto client = app.state_or_make<HttpClient>([&why]() -> std::shared_ptr<HttpClient> {
    auto made = HttpClient::create();
    if (!made) why = made.error().message;
    return made ? std::move(made).value() : nullptr;
  });
  if (!client) return reporter.fail(why);
  auto url = parse_fetch_url(params.url);
  if (!url) return reporter.fail(url.error().message);

  // The network thread only hands the finished body over: writing it there would hold up every
  // other transfer.
  client->get(std::move(url).value(),
              [app, reporter = std::move(*start).reporter, folder = std::move(start->folder),
               target = std::move(start->target)](shell::Result<Body> fetched) mutable {
                auto rest = std::make_shared<std::pair<Reporter, shell::Result<Body>>>(
                    std::move(reporter), std::move(fetched));
                app.spawn([rest, folder = std::move(folder), target = std::move(target)] {
                  auto& [pending, outcome] = *rest;
                  if (!outcome) return pending.fail(outcome.error().message);
                  save(pending, folder, target, outcome.value().blocks());
                });
              });
}

void download_file_by_binary(const shell::AppHandle& app, BinaryDownloadParams params,
                             CommandDone done) {
  auto start = start_download(app, params.filename, std::move(done));
  if (!start || start->target.empty()) return;
  const std::span<const char> bytes(reinterpret_cast<const char*>(params.binary.data()),
                                    params.binary.size());
  save(start->reporter, start->folder, start->target, std::span(&bytes, 1));
}

}  // namespace orsel
