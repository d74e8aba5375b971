#include "app/invoke/download.h"

#include <strings.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "orsel/names.h"
#include "shell/http_client.h"
#include "shell/paths.h"
#include "util/content_disposition.h"
#include "util/download_folder.h"
#include "util/file_names.h"
#include "util/messages.h"
#include "util/toast.h"

namespace orsel {
namespace {

constexpr std::string_view kMainWindow = names::main_window;

// The first field of that name (names compare in any letter case), "" when the answer has none.
std::string_view header_value(const shell::HeaderList& headers, std::string_view name) {
  for (const auto& [field, value] : headers)
    if (field.size() == name.size() && strncasecmp(field.data(), name.data(), name.size()) == 0)
      return value;
  return {};
}

// One command's window and answer. Every way out shows one closing toast and then answers,
// unless the toast cannot be handed to the window: the application is closing, and the call is
// left unanswered.
class Reporter {
 public:
  Reporter(shell::WindowPtr window, CommandDone done)
      : window_(std::move(window)), done_(std::move(done)) {}

  const shell::WindowPtr& window() const { return window_; }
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

std::string free_name(const std::filesystem::path& folder, const std::string& name) {
  return std::filesystem::path(unique_file_path((folder / name).string())).filename();
}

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
  start.target = free_name(start.folder, filename);
  return start;
}

// Names the complete file: a target taken meanwhile is "File exists", and the file is gone.
void publish(Reporter& reporter, StagedFile& file, const std::string& target) {
  if (auto published = file.publish(target, NameChoice::Exact); !published)
    return reporter.fail(published.error().message);
  reporter.succeed();
}

// Writes the body into the staged file as it arrives, on the network thread: a local write is
// short next to the wait for the network, and keeps memory flat whatever the size. Dropped
// without an answer when the client stops first; the staged file goes with it.
class SaveToFile final : public shell::FetchReceiver {
 public:
  // `folder` is given when the answer may name the file instead of `target`.
  SaveToFile(Reporter reporter, StagedFile file, std::string target,
             std::optional<std::filesystem::path> folder)
      : reporter_(std::move(reporter)),
        file_(std::move(file)),
        target_(std::move(target)),
        folder_(std::move(folder)) {}

  shell::Status begin(const shell::FetchAnswer& answer) override {
    // An error page is not the file the user asked for.
    if (answer.status >= 400)
      return shell::Status::fail("Network Error: the server answered with HTTP status " +
                                 std::to_string(answer.status));
    if (folder_)
      if (auto named = answer_file_name(header_value(answer.headers, "content-disposition")))
        target_ = free_name(*folder_, *named);
    return {};
  }
  shell::Status write(std::span<const char> data) override { return file_.write(data); }
  void finish(shell::Status outcome) override {
    if (!outcome) return reporter_.fail(outcome.error().message);
    publish(reporter_, file_, target_);
  }

 private:
  Reporter reporter_;
  StagedFile file_;
  std::string target_;
  std::optional<std::filesystem::path> folder_;
};

}  // namespace

void download_file(const shell::AppHandle& app, DownloadFileParams params, CommandDone done) {
  auto start = start_download(app, params.filename, std::move(done));
  if (!start || start->target.empty()) return;
  Reporter& reporter = start->reporter;

  // One client, and so one network thread, serves every request of the application.
  auto shared = shell::shared_http_client(app);
  if (!shared) return reporter.fail(shared.error().message);
  std::shared_ptr<shell::HttpClient> client = std::move(shared).value();
  auto url = shell::parse_fetch_url(params.url);
  if (!url) return reporter.fail(url.error().message);

  // Made before anything is sent, so that a folder that takes no file fails without traffic.
  auto file = StagedFile::create(start->folder);
  if (!file) return reporter.fail(file.error().message);

  // A name that the page took from the address's last segment ("download" for
  // "/download?file=x.pdf") gives way to the one the answer names; a name of the page's own
  // choosing (a link's download name) stays.
  std::optional<std::filesystem::path> answer_may_name;
  if (params.filename == last_path_segment(params.url) ||
      params.filename == last_path_segment(url.value()))
    answer_may_name = start->folder;

  // The request carries the cookies that the page's own requests to the address would carry, so
  // that a file behind the site's login is the file the user sees. The cookies are read on the
  // main thread, which then only hands the request to the network thread.
  const shell::WindowPtr window = reporter.window();
  SaveToFile save(std::move(reporter), std::move(file).value(), std::move(start->target),
                  std::move(answer_may_name));
  std::string address = url.value();
  window->cookies_for(std::move(address), [client, save = std::move(save),
                                           url = std::move(url).value()](
                                              shell::Result<std::vector<shell::Cookie>>
                                                  cookies) mutable {
    if (!cookies) return save.finish(shell::Status::fail(cookies.error().message));
    client->send({url, std::move(cookies).value()}, std::make_unique<SaveToFile>(std::move(save)));
  });
}

void download_file_by_binary(const shell::AppHandle& app, BinaryDownloadParams params,
                             CommandDone done) {
  auto start = start_download(app, params.filename, std::move(done));
  if (!start || start->target.empty()) return;
  Reporter& reporter = start->reporter;
  auto file = StagedFile::create(start->folder);
  if (!file) return reporter.fail(file.error().message);
  const std::span<const char> bytes(reinterpret_cast<const char*>(params.binary.data()),
                                    params.binary.size());
  if (auto written = file.value().write(bytes); !written)
    return reporter.fail(written.error().message);
  publish(reporter, file.value(), start->target);
}

}  // namespace orsel
