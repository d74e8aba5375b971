#include "app/invoke/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "shell/paths.h"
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

// Steps shared by both commands: main window, start toast, name check, target path. None when
// the command ends without a result.
struct Start {
  Reporter reporter;
  std::optional<std::string> target;  // none: the reporter has already failed
};

std::optional<Start> start_download(const shell::AppHandle& app, const std::string& filename,
                                    CommandDone done) {
  shell::WindowPtr window = app.get_window(kMainWindow);
  if (!window) return std::nullopt;
  if (!show_toast(*window, download_message(DownloadMessage::Start))) return std::nullopt;
  Start start{Reporter(std::move(window), std::move(done)), std::nullopt};

  // The name is used as one entry directly in the download folder, never as a path.
  if (!is_plain_file_name(filename)) {
    start.reporter.fail("Refused file name \"" + filename + "\": a plain file name is needed");
    return start;
  }
  const auto folder = shell::download_dir();
  if (!folder) {
    start.reporter.fail("No download folder: neither XDG_DOWNLOAD_DIR nor HOME is set");
    return start;
  }
  start.target = unique_file_path((*folder / filename).string());
  return start;
}

std::string os_error(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// Creates `path` new (never replacing an entry and never following a link there) and writes the
// pieces in order. A file whose writing fails stays with what was written.
shell::Status write_new_file(const std::string& path,
                             std::span<const std::span<const char>> pieces) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return shell::Status::fail(os_error(errno));
  const auto closer =
      std::unique_ptr<const int, void (*)(const int*)>(&fd, [](const int* f) { ::close(*f); });
  for (std::span<const char> piece : pieces) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return shell::Status::fail(os_error(errno));
      }
      piece = piece.subspan(static_cast<size_t>(n));
    }
  }
  return {};
}

void save(Reporter& reporter, const std::string& target,
          std::span<const std::span<const char>> pieces) {
  if (auto written = write_new_file(target, pieces); !written)
    reporter.fail(written.error().message);
  else
    reporter.succeed();
}

}  // namespace

void download_file(const shell::AppHandle& app, DownloadFileParams params, CommandDone done) {
  auto start = start_download(app, params.filename, std::move(done));
  if (!start || !start->target) return;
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
              [app, reporter = std::move(*start).reporter,
               target = std::move(*start->target)](shell::Result<Body> fetched) mutable {
                auto rest = std::make_shared<std::pair<Reporter, shell::Result<Body>>>(
                    std::move(reporter), std::move(fetched));
                app.spawn([rest, target = std::move(target)] {
                  auto& [pending, outcome] = *rest;
                  if (!outcome) return pending.fail(outcome.error().message);
                  save(pending, target, outcome.value().blocks());
                });
              });
}

void download_file_by_binary(const shell::AppHandle& app, BinaryDownloadParams params,
                             CommandDone done) {
  auto start = start_download(app, params.filename, std::move(done));
  if (!start || !start->target) return;
  const std::span<const char> bytes(reinterpret_cast<const char*>(params.binary.data()),
                                    params.binary.size());
  save(start->reporter, *start->target, std::span(&bytes, 1));
}

}  // namespace orsel
