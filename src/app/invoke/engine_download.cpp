#include "app/invoke/engine_download.h"

#include <filesystem>
#include <optional>
#include <utility>

#include "util/content_disposition.h"
#include "util/download_folder.h"
#include "util/file_names.h"
#include "util/messages.h"
#include "util/toast.h"

namespace orsel {
namespace {

namespace fs = std::filesystem;

// The text after the last '/' of the address's path, without query or fragment.
std::string last_path_segment(const std::string& url) {
  std::string_view rest = url;
  if (const size_t end = rest.find_first_of("?#"); end != std::string_view::npos)
    rest = rest.substr(0, end);
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    const size_t path = rest.find('/');
    rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
  }
  const size_t slash = rest.rfind('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

// Separators and control characters become '_': what is left names one entry in the folder.
std::string mended(std::string_view given) {
  std::string name = replace_control_characters(given);
  for (char& c : name)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  const size_t start = name.find_first_not_of(' ');
  const size_t end = name.find_last_not_of(' ');
  return start == std::string::npos ? std::string() : name.substr(start, end - start + 1);
}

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
    auto refuse = [&](std::string why) {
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

    const std::string name = engine_download_name(download);
    auto place = std::make_shared<StagingFolder>(std::move(staging).value());
    const fs::path file = place->path() / name;
    return shell::DownloadDestination{
        file, [toasts, file, folder = folder.value(), place, name](shell::Status outcome) mutable {
          const bool saved =
              outcome && publish_file(file, folder, name, NameChoice::FirstFree);
          place.reset();  // whatever the engine left there goes with it
          toasts.show(saved ? DownloadMessage::Success : DownloadMessage::Failure);
        }};
  }

  void failed_without_answer(const shell::EngineDownload& download, const std::string&) override {
    Toasts toasts(download.window);
    toasts.show(DownloadMessage::Start);
    toasts.show(DownloadMessage::Failure);
  }
};

}  // namespace

std::string engine_download_name(const shell::EngineDownload& download) {
  std::optional<std::string> chosen;
  if (!download.content_disposition.empty())
    chosen = content_disposition_filename(download.content_disposition);
  for (std::string candidate : {chosen.value_or(""), download.suggested_name,
                                last_path_segment(download.url)}) {
    candidate = mended(candidate);
    if (is_plain_file_name(candidate)) return candidate;
  }
  return "download";
}

std::shared_ptr<shell::DownloadHandler> engine_download_handler() {
  return std::make_shared<EngineDownloads>();
}

}  // namespace orsel
