#include "app/downloads/refetch.h"

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "app/downloads/download.h"
#include "app/downloads/download_folder.h"
#include "app/downloads/engine_download.h"
#include "app/downloads/messages.h"
#include "app/downloads/toast.h"
#include "shell/sys/http_client.h"

namespace orsel {
namespace {

// The closing toast and, for a failure, its reason on standard error. Any thread.
class Outcome {
 public:
  Outcome(shell::WindowPtr window, std::string name)
      : window_(std::move(window)), name_(std::move(name)) {}

  void succeed() const { toast(DownloadMessage::Success); }
  void fail(const std::string& why) const {
    report_download_failure(name_, why);
    toast(DownloadMessage::Failure);
  }

 private:
  void toast(DownloadMessage which) const {
    if (window_) (void)show_toast(*window_, download_message(which));
  }

  shell::WindowPtr window_;
  std::string name_;
};

// Writes the body into the staged file as it arrives, on the network thread, and names the file
// once the body is complete.
class SaveAnswer final : public shell::FetchReceiver {
 public:
  SaveAnswer(Outcome outcome, StagedFile file, std::string name)
      : outcome_(std::move(outcome)), file_(std::move(file)), name_(std::move(name)) {}

  shell::Status begin(const shell::FetchAnswer& answer) override {
    // The file the engine was shown answered 200; anything else now is not that file.
    if (answer.status != 200)
      return shell::Status::fail("Network Error: the server answered with HTTP status " +
                                 std::to_string(answer.status));
    return {};
  }
  shell::Status write(std::span<const char> data) override { return file_.write(data); }
  void finish(shell::Status outcome) override {
    if (!outcome) return outcome_.fail(outcome.error().message);
    if (auto published = file_.publish(name_, NameChoice::FirstFree); !published)
      return outcome_.fail(published.error().message);
    outcome_.succeed();
  }

 private:
  Outcome outcome_;
  StagedFile file_;
  std::string name_;
};

}  // namespace

void refetch_engine_download(const shell::AppHandle& app, shell::RefetchableDownload download) {
  const shell::WindowPtr window = download.download.window;
  if (window) (void)show_toast(*window, download_message(DownloadMessage::Start));
  std::string name = engine_download_name(download.download);
  Outcome outcome(window, name);
  // Without its window the request could not carry the page's login, and would save whatever
  // the server gives a stranger.
  if (!window) return outcome.fail("the window that started it is gone");

  auto folder = prepare_download_folder();
  if (!folder) return outcome.fail(folder.error().message);
  auto file = StagedFile::create(folder.value());
  if (!file) return outcome.fail(file.error().message);
  auto client = shell::shared_http_client(app);
  if (!client) return outcome.fail(client.error().message);
  auto url = shell::parse_fetch_url(download.download.url);
  if (!url) return outcome.fail(url.error().message);

  shell::FetchRequest request;
  request.url = std::move(url).value();
  if (!download.user_agent.empty()) request.headers.emplace_back("User-Agent", download.user_agent);
  if (!download.referrer.empty()) request.headers.emplace_back("Referer", download.referrer);
  auto save = std::make_unique<SaveAnswer>(outcome, std::move(file).value(), std::move(name));
  std::string address = request.url;
  window->cookies_for(
      std::move(address),
      [client = std::move(client).value(), request = std::move(request),
       save = std::move(save)](shell::Result<std::vector<shell::Cookie>> cookies) mutable {
        if (!cookies) return save->finish(shell::Status::fail(cookies.error().message));
        request.cookies = std::move(cookies).value();
        client->send(std::move(request), std::move(save));
      });
}

}  // namespace orsel
