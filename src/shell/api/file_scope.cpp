/*
 * Resolves absolute paths to their real locations, reopens them by a root-down walk that follows
 * no link, empties folders in place, and decides which paths the configured patterns and the
 * picked paths allow. FileScope::check resolves the given path with real_location and tests it
 * against rules(), which rebuilds the pattern rules at every call and appends the picked ones.
 * Callers then reach the returned path through open_parent or open_folder, whose opens use
 * O_NOFOLLOW at every step, so a link that appears between the check and the use makes the open
 * fail rather than lead elsewhere.
 */
#include "shell/api/file_scope.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "shell/api/path_text.h"
#include "shell/sys/paths.h"
#include "shell/sys/unique_fd.h"

namespace shell {
namespace {

// Drops the last part: "/a/b" becomes "/a", "/a" becomes "/", and "/" stays "/", so ".." at the
// root stays at the root.
void pop(std::string& path) {
  const std::size_t slash = path.rfind('/');
  path.resize(slash == 0 ? 1 : slash);
}

// The root gets no second slash: "/" plus "a" is "/a", and "/a" plus "b" is "/a/b".
void push(std::string& path, std::string_view part) {
  if (path.size() > 1) path += '/';
  path += part;
}

std::optional<std::string> real_path_of(const std::string& path) {
  // Given a null buffer, realpath allocates its result with malloc, so the result is released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// ELOOP and ENOTDIR are what the O_NOFOLLOW and O_DIRECTORY opens below report for a link or a
// non-folder met on the way, so both get one wording.
Error system_error(int code) {
  if (code == ELOOP || code == ENOTDIR)
    return Error{"a part of the path is a link or no folder, or changed while in use"};
  return Error{system_error_text(code)};
}

}  // namespace

std::optional<std::string> real_location(std::string_view path) {
  // A NUL would cut the text short at the C calls, so such a path is refused along with empty and
  // relative ones.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string resolved = "/";
  bool existing = true;  // whether `resolved` still names something that exists
  for (std::string_view part : path_parts(path)) {
    if (part == "..") {
      // The parent of a real path is real; back out of names that do not exist yet, what
      // follows is looked at again.
      pop(resolved);
      struct stat st {};
      // Example: in "/u/new/../x" with no "new", "/u/new" is kept unresolved, ".." pops back to
      // "/u", which exists, so "x" is looked up normally again.
      existing = ::lstat(resolved.c_str(), &st) == 0;
      continue;
    }
    // Once a name is missing, the rest is appended as written, with no lookup.
    if (!existing) {
      push(resolved, part);
      continue;
    }
    std::string candidate = resolved;
    push(candidate, part);
    struct stat st {};
    // Any other lstat failure, such as ENOTDIR below a regular file or EACCES, leaves the path
    // unresolvable.
    if (::lstat(candidate.c_str(), &st) != 0) {
      // A name too long for the file system names nothing that exists, and so does what follows;
      // the operation itself then fails with that reason, inside the scope or out.
      if (errno != ENOENT && errno != ENAMETOOLONG) return std::nullopt;
      existing = false;
      resolved = std::move(candidate);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link that leads nowhere cannot be placed: writing through it would land wherever its
      // text points.
      auto target = real_path_of(candidate);
      if (!target) return std::nullopt;
      resolved = std::move(*target);
    } else {
      resolved = std::move(candidate);
    }
  }
  return resolved;
}

Result<ParentFolder> open_parent(std::string_view real_path) {
  const std::vector<std::string_view> parts = path_parts(real_path);
  // O_PATH descriptors only serve as the base of the next openat; O_NOFOLLOW together with
  // O_DIRECTORY makes a link on the way fail instead of being followed.
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return system_error(errno);
  // Every part but the last is opened: for "/a/b/c" the result is the folder "/a/b" and the name
  // "c", and for "/" it is the root and an empty name.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string part(parts[i]);
    UniqueFd next(
        ::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return system_error(errno);
    folder = std::move(next);
  }
  return ParentFolder{std::move(folder), parts.empty() ? std::string() : std::string(parts.back())};
}

Result<UniqueFd> open_folder(std::string_view real_path) {
  auto parent = open_parent(real_path);
  if (!parent) return parent.error();
  // The root has no last part, so it is opened as "." of itself; O_RDONLY rather than O_PATH lets
  // the caller list it.
  const char* name = parent.value().name.empty() ? "." : parent.value().name.c_str();
  UniqueFd folder(
      ::openat(parent.value().folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return system_error(errno);
  return folder;
}

Status empty_folder(int top) {
  struct Level {
    UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;                  // in the level above; empty for the top
    std::vector<std::string> folders;  // sub-folders still to empty and remove
  };
  // Opens a folder's entry as a level: unlinks what is no folder, lists its sub-folders.
  auto enter = [](UniqueFd fd, std::string name) -> Result<Level> {
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return system_error(errno);
    Level level{std::move(fd), st.st_dev, st.st_ino, std::move(name), {}};
    // A second descriptor is opened for the listing because closedir closes the one fdopendir
    // took, and level.fd must outlive the listing.
    const int listed = ::openat(level.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
      const int code = errno;
      if (listed >= 0) ::close(listed);
      return system_error(code);
    }
    std::vector<std::string> files;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view n = entry->d_name;
      if (n == "." || n == "..") continue;
      struct stat entry_st {};
      // Entries gone since the listing are skipped; a link is classed as itself, so it is unlinked
      // like a file and never entered.
      if (::fstatat(level.fd.get(), entry->d_name, &entry_st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      (S_ISDIR(entry_st.st_mode) ? level.folders : files).emplace_back(n);
    }
    ::closedir(dir);
    for (const std::string& file : files)
      if (::unlinkat(level.fd.get(), file.c_str(), 0) != 0 && errno != ENOENT)
        return system_error(errno);
    return level;
  };

  // A duplicate of top, so the caller's descriptor is neither taken over nor closed; the top level
  // has no name because it is never removed.
  auto first = enter(UniqueFd(::fcntl(top, F_DUPFD_CLOEXEC, 0)), {});
  if (!first) return first.error();
  // Only the deepest level keeps its folder open; the others keep what finds them again.
  std::vector<Level> levels;
  levels.push_back(std::move(first.value()));
  while (true) {
    Level& here = levels.back();
    if (!here.folders.empty()) {
      const std::string name = std::move(here.folders.back());
      here.folders.pop_back();
      UniqueFd sub(
          ::openat(here.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub && errno == ENOENT) continue;  // gone meanwhile
      auto next = enter(std::move(sub), name);
      if (!next) return next.error();
      here.fd.reset();
      levels.push_back(std::move(next.value()));
      continue;
    }
    // Back at the top with nothing left: the top folder itself stays, emptied.
    if (levels.size() == 1) return {};
    // Emptied: back up to the folder it was found in, and remove it from there.
    UniqueFd up(::openat(here.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!up) return system_error(errno);
    Level& above = levels[levels.size() - 2];
    struct stat up_st {
    }, named{};
    if (::fstat(up.get(), &up_st) != 0) return system_error(errno);
    // Both checks are needed: ".." must be the very folder this one was entered from, and the name
    // there must still be this folder, or removal by name could hit something else.
    if (up_st.st_dev != above.dev || up_st.st_ino != above.ino ||
        ::fstatat(up.get(), here.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != here.dev || named.st_ino != here.ino)
      return system_error(ENOTDIR);  // moved while it was emptied
    // Only what was listed on entry was removed, so anything created inside since makes this rmdir
    // fail with the system's reason.
    if (::unlinkat(up.get(), here.name.c_str(), AT_REMOVEDIR) != 0) return system_error(errno);
    // The level above gets its folder back through the checked "..", so only one level holds an
    // open folder at a time.
    above.fd = std::move(up);
    levels.pop_back();
  }
}

FileScope::FileScope(std::vector<std::string> patterns, FolderLookup folder)
    : patterns_(std::move(patterns)), folder_(std::move(folder)) {}

// Rebuilt at every call, so folder variables are looked up again at each check; patterns_ and
// folder_ are read without the lock because only the constructor sets them.
std::vector<FileScope::Rule> FileScope::rules() const {
  std::vector<Rule> rules;
  for (const std::string& pattern : patterns_) {
    std::string_view rest = pattern;
    Rule rule;
    if (rest.ends_with("/*")) {
      rule.with_contents = true;
      rest.remove_suffix(2);
    }
    std::string expanded;
    if (rest.starts_with("$")) {
      const std::size_t slash = rest.find('/');
      const auto value =
          folder_(rest.substr(1, slash == std::string_view::npos ? rest.npos : slash - 1));
      if (!value) continue;  // a folder the system does not have allows nothing
      expanded = value->string();
      if (slash != std::string_view::npos) expanded += rest.substr(slash);
    } else {
      expanded = rest;
    }
    auto real = real_location(expanded);
    // A pattern whose location cannot be resolved, for example because its variable yields a
    // relative path, allows nothing.
    if (!real) continue;
    rule.path = std::move(*real);
    rules.push_back(std::move(rule));
  }
  std::lock_guard lock(mutex_);
  // The picked rules are copied under the lock, after the patterns, so allow may run on another
  // thread meanwhile.
  rules.insert(rules.end(), picked_.begin(), picked_.end());
  return rules;
}

Result<std::string> FileScope::check(std::string_view given, Use use) const {
  const auto refused = Result<std::string>::fail(std::string(kPathNotAllowed) + std::string(given));
  auto real = real_location(given);
  if (!real) return refused;
  for (const Rule& rule : rules()) {
    // An exact match of a folder-with-contents rule is skipped only for Change, so a later rule
    // naming the same path alone can still allow it.
    if (*real == rule.path) {
      if (rule.with_contents && use == Use::Change) continue;
      return std::move(*real);
    }
    if (!rule.with_contents) continue;
    // The slash test keeps "/d" from covering "/dx"; a rule at the root covers every path but "/"
    // itself.
    const bool below = rule.path == "/"
                           ? real->size() > 1
                           : real->size() > rule.path.size() && real->starts_with(rule.path) &&
                                 (*real)[rule.path.size()] == '/';
    if (below) return std::move(*real);
  }
  return refused;
}

// The path is resolved once, here: a link in it that later points elsewhere does not move the
// rule; a path that cannot be resolved is dropped silently, and a repeated path is added again.
void FileScope::allow(std::string_view path, bool with_contents) {
  auto real = real_location(path);
  if (!real) return;
  std::lock_guard lock(mutex_);
  picked_.push_back(Rule{std::move(*real), with_contents});
}

std::optional<std::filesystem::path> scope_folder(std::string_view variable,
                                                  std::string_view bundle_identifier) {
  if (variable == "DOWNLOAD") return download_dir();
  if (variable == "HOME") return home_dir();
  if (variable == "DATA") return data_home();
  if (variable == "CONFIG") return config_home();
  if (variable == "CACHE") return cache_home();
  if (variable == "TEMP") return temp_dir();
  // APPDATA is the data folder plus the bundle identifier; when either is missing it is none, as
  // is any unknown variable.
  if (variable == "APPDATA") {
    auto data = data_home();
    if (!data || bundle_identifier.empty()) return std::nullopt;
    return *data / std::filesystem::path(bundle_identifier);
  }
  return std::nullopt;
}

}  // namespace shell
