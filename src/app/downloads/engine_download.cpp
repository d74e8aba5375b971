#include "app/downloads/engine_download.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "app/downloads/content_disposition.h"
#include "app/downloads/download.h"
#include "app/downloads/download_folder.h"
#include "app/downloads/file_names.h"
#include "app/downloads/messages.h"
#include "app/downloads/refetch.h"
#include "app/downloads/toast.h"

namespace orsel {
namespace {

namespace fs = std::filesystem;

// The toasts of one download, in the window whose page started it.
class Toasts {
 public:
  explicit Toasts(shell::WindowPtr window) : window_(std::move(window)) {}
  void show(DownloadMessage which) const {
    if (window_) (void)show_toast(*window_, download_message(which));
  }

 private:
  shell::WindowPtr window_;
};

class EngineDownloads final : public shell::DownloadHandler {
 public:
  shell::Result<shell::DownloadDestination> decide(const shell::EngineDownload& download) override {
    Toasts toasts(download.window);
    toasts.show(DownloadMessage::Start);
    const std::string name = engine_download_name(download);
    auto refuse = [&](std::string why) {
      report_download_failure(name, why);
      toasts.show(DownloadMessage::Failure);
      return shell::Result<shell::DownloadDestination>::fail(std::move(why));
    };
    // An error page is not the file the user asked for.
    if (download.status >= 400)
      return refuse("HTTP status " + std::to_string(download.status) + " for " + download.url);
    auto folder = prepare_download_folder();
    if (!folder) return refuse(folder.error().message);
    // The engine may create and replace files where it writes, so it writes only in a hidden
    // folder of this download's own; the complete file moves out of it without copying.
    auto staging = StagingFolder::create(folder.value());
    if (!staging) return refuse(staging.error().message);

    auto place = std::make_shared<StagingFolder>(std::move(staging).value());
    const fs::path file = place->path() / name;
    return shell::DownloadDestination{
        file, [toasts, file, folder = folder.value(), place, name](shell::Status outcome) mutable {
          if (outcome)
            if (auto published = publish_file(file, folder, name, NameChoice::FirstFree);
                !published)
              outcome = shell::Status::fail(published.error().message);
          place.reset();  // whatever the engine left there goes with it
          if (!outcome) report_download_failure(name, outcome.error().message);
          toasts.show(outcome ? DownloadMessage::Success : DownloadMessage::Failure);
          return outcome;
        }};
  }

  void failed_without_answer(const shell::EngineDownload& download,
                             const std::string& why) override {
    report_download_failure(engine_download_name(download), why);
    Toasts toasts(download.window);
    toasts.show(DownloadMessage::Start);
    toasts.show(DownloadMessage::Failure);
  }

  void fetch_again(const shell::AppHandle& app, shell::RefetchableDownload download) override {
    refetch_engine_download(app, std::move(download));
  }
};

}  // namespace

std::string engine_download_name(const shell::EngineDownload& download) {
  if (auto answered = answer_file_name(download.content_disposition)) return *answered;
  std::string candidate = mend_file_name(download.suggested_name);
  if (is_plain_file_name(candidate)) return candidate;
  // A data address has no path segment that could name a file ("plain;base64,aGk=").
  if (download.url.starts_with("data:")) return "download";
  return download_file_name(last_path_segment(download.url));
}

std::shared_ptr<shell::DownloadHandler> engine_download_handler() {
  return std::make_shared<EngineDownloads>();
}

}  // namespace orsel
