/*
 * Finds or makes the download folder and saves files into it so that a file is never seen under
 * its final name before it is complete, and no existing entry is ever replaced. A StagedFile is
 * created, written, then published. It starts as a nameless O_TMPFILE file, or a locked hidden
 * file where the kernel or file system refuses that. StagingFolder gives path-based writers a
 * locked hidden folder, whose files publish_file moves out. Both publishing paths go through
 * name_in, which retries with the next free name when another writer wins a name.
 * remove_abandoned_staging tells dead entries from living ones by whether their lock can still be
 * taken.
 */
#include "app/downloads/download_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <random>
#include <system_error>
#include <vector>

#include "app/downloads/file_names.h"
#include "shell/sys/paths.h"

namespace orsel {
namespace {

namespace fs = std::filesystem;

// Names taken by other writers one after another before a FirstFree publish gives up.
constexpr int kMaxNameRaces = 1000;

// remove_abandoned_staging recognises entries only by these two prefixes. It takes a
// staging-prefixed entry only if it is a folder, and a hidden-prefixed one only if it is a regular
// file.
constexpr std::string_view kStagingPrefix = ".orsel-staging-";
constexpr std::string_view kHiddenFilePrefix = ".orsel-download-";
// An entry is made a moment before its maker locks it: younger ones are never taken as abandoned.
constexpr time_t kAbandonedAfterSeconds = 60;

// Held while the entry lives; the system lets it go when the process ends, however it ends.
bool lock(int fd) {
  // With LOCK_NB a lock held through another open file returns false at once instead of waiting,
  // which is what lets tidying skip entries in use.
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  // sizeof counts the terminating NUL (37 bytes), so 0..35 covers exactly the 36 letters and
  // digits.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string suffix(12, 'x');
  for (char& c : suffix) c = kAlphabet[pick(random)];
  return suffix;
}

shell::Error system_error(int code) {
  return shell::Error{system_error_text(code)};
}

// Moves an entry to a name in a folder unless that name is taken; 0 or the errno value.
int move_unless_taken(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  // EEXIST and any other failure go back as they are, so name_in can tell a taken name from a real
  // error; only "flag unsupported" falls through.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace flag: a hard link fails on a taken name just as well.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  ::unlinkat(from_dir, from, 0);
  return 0;
}

// Gives a file a name in `folder` through `name_as` (0 or an errno value), by `choice`.
shell::Result<fs::path> name_in(const fs::path& folder, std::string_view name, NameChoice choice,
                                const std::function<int(const std::string&)>& name_as) {
  // The check comes before any attempt, so a name holding '/' never reaches renameat2 or linkat.
  if (!is_plain_file_name(name))
    return shell::Error{"Refused file name \"" + std::string(name) +
                        "\": a plain file name is needed"};
  // unique_file_path only looks, so the name it returns was free when checked but may be taken
  // before name_as runs; the loop below covers that race.
  auto free_from = [&](std::string candidate) {
    return fs::path(unique_file_path((folder / candidate).string())).filename().string();
  };
  std::string candidate =
      choice == NameChoice::Exact ? std::string(name) : free_from(std::string(name));
  for (int races = 0;; ++races) {
    const int error = name_as(candidate);
    if (error == 0) return folder / candidate;
    // Example: report.pdf exists, so the first candidate is report-1.pdf. Another writer takes it
    // first (EEXIST), so the next try starts from report-2.pdf. After the first attempt and 1000
    // such retries, the EEXIST is returned.
    if (error != EEXIST || choice == NameChoice::Exact || races == kMaxNameRaces)
      return system_error(error);
    candidate = free_from(next_file_name(candidate));
  }
}

UniqueFd open_folder(const fs::path& folder) {
  // Every later step names entries relative to this descriptor rather than walking the folder path
  // again.
  return UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

shell::Result<fs::path> prepare_download_folder() {
  const auto folder = shell::download_dir();
  // Tells an environment that gives no folder at all apart from one whose choices
  // shell::download_dir refused.
  if (!folder && !shell::home_dir() && !std::getenv("XDG_DOWNLOAD_DIR"))
    return shell::Error{"No download folder: neither XDG_DOWNLOAD_DIR nor HOME is set"};
  if (!folder)
    return shell::Error{
        "No download folder: XDG_DOWNLOAD_DIR and ~/Downloads each are, hold or lie within the "
        "home, data, configuration or cache folder"};
  std::error_code error;
  fs::create_directories(*folder, error);
  // An entry that exists but is not a folder gives no error from create_directories, so it is
  // turned into not_a_directory here. An error from is_directory itself is reported as it is.
  if (!error && !fs::is_directory(*folder, error) && !error)
    error = std::make_error_code(std::errc::not_a_directory);
  if (error)
    return shell::Error{"Can't create download folder " + folder->string() + ": " +
                        error.message()};
  return *folder;
}

// --- staged files --------------------------------------------------------------------------------

StagedFile::StagedFile(fs::path folder, UniqueFd folder_fd, UniqueFd file, std::string hidden_name)
    : folder_(std::move(folder)),
      folder_fd_(std::move(folder_fd)),
      file_(std::move(file)),
      hidden_name_(std::move(hidden_name)) {}

shell::Result<StagedFile> StagedFile::create(const fs::path& folder) {
  UniqueFd folder_fd = open_folder(folder);
  if (!folder_fd) return system_error(errno);

  // A nameless file can only be linked by its /proc path without privileges.
  if (::access("/proc/self/fd", X_OK) == 0) {
    // With "." and O_TMPFILE the file is made on the folder's file system with no name, so it
    // cannot be seen until linked.
    UniqueFd file(::openat(folder_fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    // An empty hidden name marks the nameless case for publish and discard.
    if (file) return StagedFile(folder, std::move(folder_fd), std::move(file), {});
    // These errno values mean O_TMPFILE is unsupported there, so the hidden-file fallback runs;
    // any other failure, such as a permission error, is returned.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return system_error(errno);
  }
  for (;;) {
    std::string hidden = std::string(kHiddenFilePrefix) + random_suffix();
    // O_EXCL and O_NOFOLLOW mean an existing entry or a link under the random name is never
    // opened; only EEXIST makes the loop try a new name.
    UniqueFd file(::openat(folder_fd.get(), hidden.c_str(),
                           O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file) {
      (void)lock(file.get());
      return StagedFile(folder, std::move(folder_fd), std::move(file), std::move(hidden));
    }
    if (errno != EEXIST) return system_error(errno);
  }
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // discard runs before folder_fd_ is replaced, because it unlinks the hidden name relative to
    // this object's own folder descriptor.
    discard();
    folder_ = std::move(other.folder_);
    folder_fd_ = std::move(other.folder_fd_);
    file_ = std::move(other.file_);
    hidden_name_ = std::move(other.hidden_name_);
  }
  return *this;
}

StagedFile::~StagedFile() {
  discard();
}

void StagedFile::discard() {
  // Only a hidden file has a name to remove; a nameless file disappears once file_ closes on the
  // next line.
  if (file_ && !hidden_name_.empty()) ::unlinkat(folder_fd_.get(), hidden_name_.c_str(), 0);
  file_.reset();
  hidden_name_.clear();
}

shell::Status StagedFile::write(std::span<const char> data) {
  // After publish or discard file_ is empty, so a late write fails with the EBADF text.
  if (!file_) return shell::Status::fail(system_error_text(EBADF));
  return write_all(file_.get(), data);
}

shell::Result<fs::path> StagedFile::publish(std::string_view name, NameChoice choice) {
  if (!file_) return system_error(EBADF);
  auto named = name_in(folder_, name, choice, [&](const std::string& candidate) {
    if (!hidden_name_.empty())
      return move_unless_taken(folder_fd_.get(), hidden_name_.c_str(), folder_fd_.get(),
                               candidate.c_str());
    // Linking /proc/self/fd/<n> with AT_SYMLINK_FOLLOW gives the open nameless file itself a name;
    // linkat fails with EEXIST on a taken name instead of replacing it.
    const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
    return ::linkat(AT_FDCWD, self.c_str(), folder_fd_.get(), candidate.c_str(),
                    AT_SYMLINK_FOLLOW) == 0
               ? 0
               : errno;
  });
  if (named) hidden_name_.clear();  // the hidden name is the published one now
  // On failure hidden_name_ is still set, so discard removes the hidden file; either way the file
  // is closed.
  discard();
  return named;
}

// --- staging folders -----------------------------------------------------------------------------

shell::Result<StagingFolder> StagingFolder::create(const fs::path& folder) {
  // Tidying runs before each new staging folder.
  remove_abandoned_staging(folder);
  std::string pattern = (folder / (std::string(kStagingPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in the buffer itself, so pattern becomes the new folder's path.
  if (!::mkdtemp(pattern.data())) return system_error(errno);
  UniqueFd held(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (held) (void)lock(held.get());
  return StagingFolder(fs::path(pattern), std::move(held));
}

StagingFolder& StagingFolder::operator=(StagingFolder&& other) noexcept {
  if (this != &other) {
    remove();
    // exchange leaves other.path_ empty, so the moved-from object's remove() returns at once
    // instead of deleting the folder.
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

StagingFolder::~StagingFolder() {
  remove();
}

void StagingFolder::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  // The lock is released only after the folder is gone, so tidying in another process never finds
  // it present but unlocked.
  path_.clear();
  lock_.reset();
}

void remove_abandoned_staging(const fs::path& folder) {
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and folder_fd
  // stays open for the openat calls below.
  DIR* listing = ::fdopendir(::dup(folder_fd.get()));
  if (!listing) return;
  // Names are gathered first and removed only after the listing is closed, so the folder is not
  // changed while it is being read.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kStagingPrefix) || name.starts_with(kHiddenFilePrefix))
      names.emplace_back(name);
  }
  ::closedir(listing);

  const time_t now = ::time(nullptr);
  for (const std::string& name : names) {
    UniqueFd entry(::openat(folder_fd.get(), name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (!entry || ::fstat(entry.get(), &st) != 0 || st.st_uid != ::getuid()) continue;
    const bool folder_entry = S_ISDIR(st.st_mode);
    if (folder_entry != name.starts_with(kStagingPrefix)) continue;
    if (!folder_entry && !S_ISREG(st.st_mode)) continue;
    // Example: an entry changed 30 seconds ago is skipped; one unchanged for 60 seconds or more
    // goes on to the lock test.
    if (now - st.st_mtime < kAbandonedAfterSeconds) continue;
    if (!lock(entry.get())) continue;  // a living program's
    std::error_code ignored;
    if (folder_entry)
      fs::remove_all(folder / name, ignored);
    else
      ::unlinkat(folder_fd.get(), name.c_str(), 0);
  }
}

// staged is resolved against the working directory (AT_FDCWD), while the new name is resolved
// against the opened folder.
shell::Result<fs::path> publish_file(const fs::path& staged, const fs::path& folder,
                                     std::string_view name, NameChoice choice) {
  UniqueFd folder_fd = open_folder(folder);
  if (!folder_fd) return system_error(errno);
  return name_in(folder, name, choice, [&](const std::string& candidate) {
    return move_unless_taken(AT_FDCWD, staged.c_str(), folder_fd.get(), candidate.c_str());
  });
}

}  // namespace orsel
