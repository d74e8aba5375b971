// Saving into the user's download folder, the one way every download is saved, whoever starts
// it (a page command or the web engine). The folder is looked up anew for each download and made
// when missing; the data goes into a file that shows under no name while it arrives; the complete
// file is then linked to its name, never replacing an entry there. A download that fails or is
// dropped leaves nothing behind.
//
// Every function may be called from any thread; all of them make blocking file-system calls.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "app/unique_fd.h"
#include "shell/result.h"

namespace orsel {

// The download folder as shell::download_dir() names it, made with its missing parents when it
// does not exist yet. Errors: "No download folder: neither XDG_DOWNLOAD_DIR nor HOME is set",
// "No download folder: ..." when every choice is refused (shell::download_dir), and
// "Can't create download folder <path>: <the system's reason>" (also for an entry there that is
// not a folder).
shell::Result<std::filesystem::path> prepare_download_folder();

// How a finished file takes its name.
enum class NameChoice {
  // Exactly the name asked for; a name taken meanwhile fails with "File exists".
  Exact,
  // The name asked for, else the first free one after it by the free-name rule (file_names.h),
  // trying the next one whenever another writer takes a name first.
  FirstFree,
};

// A file being written in a folder that no one sees until publish() names it: a file with no
// name at all (O_TMPFILE) or, where the file system cannot make one, a hidden file
// (".orsel-download-<random>") that is removed again unless published.
class StagedFile {
 public:
  // Errors: the system's description, as for any file that cannot be created there.
  static shell::Result<StagedFile> create(const std::filesystem::path& folder);

  StagedFile(StagedFile&& other) noexcept
      : folder_(std::move(other.folder_)),
        folder_fd_(std::move(other.folder_fd_)),
        file_(std::move(other.file_)),
        hidden_name_(std::exchange(other.hidden_name_, {})) {}
  StagedFile& operator=(StagedFile&&) noexcept;
  // An unpublished file goes with it.
  ~StagedFile();

  // The open file, for writers that write by themselves.
  int fd() const { return file_.get(); }
  // Appends all of `data`; the system's description on failure ("No space left on device").
  shell::Status write(std::span<const char> data);
  // Gives the file its name in the folder; the path it got. The file is closed either way, and
  // it is gone on failure (the system's description, "File exists" for an Exact name taken).
  shell::Result<std::filesystem::path> publish(std::string_view name, NameChoice choice);

 private:
  StagedFile(std::filesystem::path folder, UniqueFd folder_fd, UniqueFd file,
             std::string hidden_name);
  void discard();

  std::filesystem::path folder_;
  UniqueFd folder_fd_;
  UniqueFd file_;
  std::string hidden_name_;  // empty for a file without a name
};

// A new hidden folder (".orsel-staging-<random>") inside a download folder, for a writer that
// creates its file by path (the web engine): what it writes there stays out of sight, on the same
// file system, until publish_file() moves it out. Removed with everything left in it when dropped.
// It holds a lock on itself while it lives, so that a folder left by a program that ended
// without dropping it (a crash) is known as abandoned: creating one clears those first.
class StagingFolder {
 public:
  static shell::Result<StagingFolder> create(const std::filesystem::path& folder);

  StagingFolder(StagingFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  StagingFolder& operator=(StagingFolder&&) noexcept;
  ~StagingFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  StagingFolder(std::filesystem::path path, UniqueFd lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  void remove();

  std::filesystem::path path_;
  UniqueFd lock_;
};

// Removes the hidden staging folders and hidden staged files (see above) in `folder` that no
// living program holds: what a program that crashed mid-download left. Only entries of those
// names owned by this user, not locked and unchanged for a while are touched; anything else
// stays. Errors are ignored: this is tidying.
void remove_abandoned_staging(const std::filesystem::path& folder);

// Moves the complete file `staged` (a path in `folder` or in a staging folder inside it) to
// `name` in `folder`, never replacing an entry there; the path it got. `staged` is gone on
// success and left as it is on failure.
shell::Result<std::filesystem::path> publish_file(const std::filesystem::path& staged,
                                                  const std::filesystem::path& folder,
                                                  std::string_view name, NameChoice choice);

}  // namespace orsel
