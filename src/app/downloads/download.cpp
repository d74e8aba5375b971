#include "app/downloads/download.h"

#include <strings.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "app/downloads/content_disposition.h"
#include "app/downloads/download_folder.h"
#include "app/downloads/file_names.h"
#include "app/downloads/messages.h"
#include "app/downloads/toast.h"
#include "orsel/names.h"
#include "shell/sys/descriptors.h"
#include "shell/sys/http_client.h"
#include "shell/sys/paths.h"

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
// left unanswered. A failure's reason goes to the standard error stream as well: the toast
// cannot say it, and the page may drop it.
class Reporter {
 public:
  Reporter(shell::WindowPtr window, CommandDone done, std::string name)
      : window_(std::move(window)), done_(std::move(done)), name_(std::move(name)) {}

  const shell::WindowPtr& window() const { return window_; }
  void succeed() { finish(DownloadMessage::Success, {}); }
  void fail(std::string text) {
    report_download_failure(name_, text);
    finish(DownloadMessage::Failure, shell::Status::fail(std::move(text)));
  }

 private:
  void finish(DownloadMessage which, shell::Status outcome) {
    if (!show_toast(*window_, download_message(which))) return;
    done_(std::move(outcome));
  }

  shell::WindowPtr window_;
  CommandDone done_;
  std::string name_;  // as the page gave it, for the message on standard error
};

// Page downloads under way at once. Each holds a connection and a file open; beyond the bound
// the others wait their turn in the order they came, holding no thread and no descriptor.
class Turns : public std::enable_shared_from_this<Turns> {
 public:
  // Two descriptors each, the connection and the file being written.
  Turns() : free_(shell::descriptor_share(2, 4, 64)) {}

  // Passes the turn on when it goes.
  class Turn {
   public:
    explicit Turn(std::shared_ptr<Turns> turns) : turns_(std::move(turns)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) = delete;  // would drop the turn it holds
    ~Turn() {
      if (turns_) turns_->pass_on();
    }

   private:
    std::shared_ptr<Turns> turns_;
  };
  using Start = shell::MoveOnlyFunction<void(Turn)>;

  // Runs `start` at once on this thread when a turn is free; else keeps it until one frees, and
  // then runs it on a worker of `app`.
  static void take(const shell::AppHandle& app, Start start) {
    auto turns = app.state_or_make<Turns>([] { return std::make_shared<Turns>(); });
    {
      std::lock_guard lock(turns->mutex_);
      if (turns->free_ == 0) {
        turns->waiting_.push_back({app, std::move(start)});
        return;
      }
      --turns->free_;
    }
    start(Turn(turns));
  }

 private:
  struct Waiting {
    shell::AppHandle app;
    Start start;
  };

  void pass_on() {
    Waiting next{shell::AppHandle(nullptr), nullptr};
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // A pool that takes no more work is the application ending: the download goes unanswered.
    (void)next.app.spawn([turns = shared_from_this(), start = std::move(next.start)]() mutable {
      start(Turn(std::move(turns)));
    });
  }

  std::mutex mutex_;
  std::size_t free_;
  std::deque<Waiting> waiting_;
};

// The main window and the start toast, as the user clicked: none when the command ends without
// a result.
std::optional<Reporter> accept_download(const shell::AppHandle& app, const std::string& name,
                                        CommandDone done) {
  shell::WindowPtr window = app.get_window(kMainWindow);
  if (!window) return std::nullopt;
  if (!show_toast(*window, download_message(DownloadMessage::Start))) return std::nullopt;
  return Reporter(std::move(window), std::move(done), name);
}

// Where the file goes: the download folder, and the name it asks for there.
struct Target {
  std::filesystem::path folder;
  std::string name;
};

// Steps shared by both commands once their turn has come: the name as every save's names are
// made (a page's name is mended, never refused), the download folder. None when the reporter has
// failed.
std::optional<Target> choose_target(Reporter& reporter, const std::string& filename) {
  auto folder = prepare_download_folder();
  if (!folder) {
    reporter.fail(folder.error().message);
    return std::nullopt;
  }
  return Target{std::move(folder).value(), download_file_name(filename)};
}

// Names the complete file: the first name free at that moment, by the free-name rule from
// `name` on, so that saves of one name at the same time all land.
void publish(Reporter& reporter, StagedFile& file, const std::string& name) {
  if (auto published = file.publish(name, NameChoice::FirstFree); !published)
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
             std::optional<std::filesystem::path> folder, Turns::Turn turn)
      : reporter_(std::move(reporter)),
        file_(std::move(file)),
        target_(std::move(target)),
        folder_(std::move(folder)),
        turn_(std::move(turn)) {}

  shell::Status begin(const shell::FetchAnswer& answer) override {
    // An error page is not the file the user asked for.
    if (answer.status >= 400)
      return shell::Status::fail("Network Error: the server answered with HTTP status " +
                                 std::to_string(answer.status));
    if (folder_)
      if (auto named = answer_file_name(header_value(answer.headers, "content-disposition")))
        target_ = *named;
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
  Turns::Turn turn_;  // given back when the download is done with
};

void fetch_to_file(const shell::AppHandle& app, const DownloadFileParams& params, Reporter reporter,
                   const std::string& filename, Turns::Turn turn) {
  auto target = choose_target(reporter, filename);
  if (!target) return;

  // One client, and so one network thread, serves every request of the application.
  auto shared = shell::shared_http_client(app);
  if (!shared) return reporter.fail(shared.error().message);
  std::shared_ptr<shell::HttpClient> client = std::move(shared).value();
  auto url = shell::parse_fetch_url(params.url);
  if (!url) return reporter.fail(url.error().message);

  // Made before anything is sent, so that a folder that takes no file fails without traffic.
  auto file = StagedFile::create(target->folder);
  if (!file) return reporter.fail(file.error().message);

  // A name that the page took from the address's last segment ("download" for
  // "/download?file=x.pdf") gives way to the one the answer names; a name of the page's own
  // choosing (a link's download name) stays.
  std::optional<std::filesystem::path> answer_may_name;
  if (params.filename == last_path_segment(params.url) ||
      params.filename == last_path_segment(url.value()))
    answer_may_name = target->folder;

  // The request carries the cookies that the page's own requests to the address would carry, so
  // that a file behind the site's login is the file the user sees. The cookies are read on the
  // main thread, which then only hands the request to the network thread.
  const shell::WindowPtr window = reporter.window();
  SaveToFile save(std::move(reporter), std::move(file).value(), std::move(target->name),
                  std::move(answer_may_name), std::move(turn));
  std::string address = url.value();
  window->cookies_for(std::move(address), [client, save = std::move(save),
                                           url = std::move(url).value()](
                                              shell::Result<std::vector<shell::Cookie>>
                                                  cookies) mutable {
    if (!cookies) return save.finish(shell::Status::fail(cookies.error().message));
    client->send({url, std::move(cookies).value()}, std::make_unique<SaveToFile>(std::move(save)));
  });
}

void save_bytes(const BinaryDownloadParams& params, Reporter reporter,
                const std::string& filename) {
  auto target = choose_target(reporter, filename);
  if (!target) return;
  auto file = StagedFile::create(target->folder);
  if (!file) return reporter.fail(file.error().message);
  const std::span<const char> bytes(reinterpret_cast<const char*>(params.binary.data()),
                                    params.binary.size());
  if (auto written = file.value().write(bytes); !written)
    return reporter.fail(written.error().message);
  publish(reporter, file.value(), target->name);
}

}  // namespace

void report_download_failure(std::string_view name, std::string_view reason) {
  std::fprintf(stderr, "Download of \"%.*s\" failed: %.*s\n", static_cast<int>(name.size()),
               name.data(), static_cast<int>(reason.size()), reason.data());
}

void download_file(const shell::AppHandle& app, DownloadFileParams params, CommandDone done) {
  std::string filename = replace_control_characters(params.filename);
  auto reporter = accept_download(app, filename, std::move(done));
  if (!reporter) return;
  Turns::take(app, [app, params = std::move(params), reporter = std::move(*reporter),
                    filename = std::move(filename)](Turns::Turn turn) mutable {
    fetch_to_file(app, params, std::move(reporter), filename, std::move(turn));
  });
}

void download_file_by_binary(const shell::AppHandle& app, BinaryDownloadParams params,
                             CommandDone done) {
  std::string filename = replace_control_characters(params.filename);
  auto reporter = accept_download(app, filename, std::move(done));
  if (!reporter) return;
  Turns::take(app, [params = std::move(params), reporter = std::move(*reporter),
                    filename = std::move(filename)]([[maybe_unused]] Turns::Turn turn) mutable {
    // The turn is held while the file is written.
    save_bytes(params, std::move(reporter), filename);
  });
}

void download_by_web_view(const shell::AppHandle& app, DownloadFileParams params,
                          CommandDone done) {
  // Only the page's engine can read these addresses; any other is a link the page can follow.
  if (!params.url.starts_with("blob:") && !params.url.starts_with("data:")) {
    auto reporter = accept_download(app, params.filename, std::move(done));
    if (!reporter) return;
    return reporter->fail("only a blob: or data: address is downloaded by the web view, not " +
                          params.url.substr(0, params.url.find(':')));
  }
  shell::WindowPtr window = app.get_window(kMainWindow);
  if (!window) return;
  window->download(std::move(params.url), std::move(params.filename), std::move(done));
}

}  // namespace orsel
