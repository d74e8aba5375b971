// The file system module: every path is checked against the file scope at its real location and
// then reached by a walk that follows no link (file_scope.h). Files are replaced whole: the new
// content goes to a hidden file beside the target, which takes the target's name only when it is
// complete, so a failed write never leaves half a file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "shell/api/file_scope.h"
#include "shell/api/operations.h"
#include "shell/api/path_text.h"
#include "shell/bridge/byte_source.h"
#include "shell/sys/unique_fd.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;
using Use = FileScope::Use;

// Far above any file a page means to hold in memory at once, and below what would take the
// page's memory with it (the page holds the whole file; the program, read as text, too).
constexpr off_t kMaxReadBytes = off_t(512) << 20;

std::shared_ptr<FileScope> scope_of(const AppHandle& app) {
  return app.state_or_make<FileScope>([&app] {
    const Context& context = app.context();
    return std::make_shared<FileScope>(context.settings.fs_scope,
                                       [id = context.bundle_identifier](std::string_view variable) {
                                         return scope_folder(variable, id);
                                       });
  });
}

Error failure(std::string_view given, int code) {
  return Error{std::string(given) + ": " + system_error_text(code)};
}

// A checked path's folder, opened without following links, and its last part.
struct Target {
  std::string given;
  std::string real;
  ParentFolder parent;
  std::shared_ptr<const FileScope> scope;  // that it was checked against
};

Result<Target> target(const OperationCall& oc, std::string_view key, Use use) {
  std::string given = oc.args.path(key);
  std::shared_ptr<const FileScope> scope = scope_of(oc.call.app());
  auto real = scope->check(given, use);
  if (!real) return real.error();
  auto parent = open_parent(real.value());
  if (!parent) return Error{given + ": " + parent.error().message};
  if (parent.value().name.empty()) return Error{std::string(kPathNotAllowed) + given};
  // Said before anything is written: a write would otherwise learn it only at the rename.
  if (parent.value().name.size() > NAME_MAX) return failure(given, ENAMETOOLONG);
  return Target{std::move(given), std::move(real.value()), std::move(parent.value()),
                std::move(scope)};
}

Result<UniqueFd> open_regular(const Target& t) {
  UniqueFd fd(::openat(t.parent.folder.get(), t.parent.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return failure(t.given, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(t.given, errno);
  if (!S_ISREG(st.st_mode)) return Error{t.given + ": not a file"};
  return fd;
}

// A file opened for reading whole, and its size then.
struct OpenFile {
  UniqueFd fd;
  std::size_t size = 0;
};

Result<OpenFile> open_for_reading(const Target& t) {
  auto fd = open_regular(t);
  if (!fd) return fd.error();
  struct stat st {};
  if (::fstat(fd.value().get(), &st) != 0) return failure(t.given, errno);
  if (st.st_size > kMaxReadBytes)
    return Error{t.given + ": the file is larger than the 512 MiB one call may read"};
  return OpenFile{std::move(fd.value()), static_cast<std::size_t>(st.st_size)};
}

Result<std::string> read_whole(const Target& t) {
  auto opened = open_for_reading(t);
  if (!opened) return opened.error();
  const UniqueFd& fd = opened.value().fd;
  std::string bytes;
  bytes.resize(opened.value().size);
  std::size_t filled = 0;
  // Once the size it had is read, the file may still have grown meanwhile: what follows is read
  // aside and appended, so that a file read whole is never copied to a larger buffer only to
  // learn that it ended.
  char more[65536];
  for (;;) {
    const bool full = filled == bytes.size();
    const ssize_t n = full ? ::read(fd.get(), more, sizeof more)
                           : ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(t.given, errno);
    if (n == 0) break;
    if (full) bytes.append(more, static_cast<std::size_t>(n));
    filled += static_cast<std::size_t>(n);
    if (filled > static_cast<std::size_t>(kMaxReadBytes))
      return Error{t.given + ": the file is larger than the 512 MiB one call may read"};
  }
  bytes.resize(filled);
  return bytes;
}

Status write_all(int fd, std::string_view bytes, std::string_view given) {
  Status written = shell::write_all(fd, bytes);
  if (!written) return Error{std::string(given) + ": " + written.error().message};
  return written;
}

// New content for a target, in a hidden file beside it that takes the target's name only when
// complete; let go before that, the hidden file goes and the target stays as it was.
class Replacement {
 public:
  // Makes the hidden file, with the permissions of the file it replaces, if any.
  static Result<Replacement> begin(const Target& t) {
    UniqueFd folder(::fcntl(t.parent.folder.get(), F_DUPFD_CLOEXEC, 0));
    if (!folder) return failure(t.given, errno);
    for (int attempt = 0; attempt < 16; ++attempt) {
      unsigned char random[6];
      if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        return failure(t.given, errno);
      char name[32];
      std::snprintf(name, sizeof name, ".orsel-%02x%02x%02x%02x%02x%02x", random[0], random[1],
                    random[2], random[3], random[4], random[5]);
      UniqueFd fd(
          ::openat(folder.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!fd) {
        if (errno != EEXIST) return failure(t.given, errno);
        continue;
      }
      struct stat old {};
      if (::fstatat(folder.get(), t.parent.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(old.st_mode))
        (void)::fchmod(fd.get(), old.st_mode & 07777);
      return Replacement(std::move(folder), name, std::move(fd));
    }
    return Error{t.given + ": no free name for the new content"};
  }

  Replacement(Replacement&& other) noexcept
      : folder_(std::move(other.folder_)),
        name_(std::exchange(other.name_, {})),
        fd_(std::move(other.fd_)) {}
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement() {
    if (!name_.empty()) ::unlinkat(folder_.get(), name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }

  // Flushes the content to the disk and gives it the target's name, as long as the path still
  // leads to the folder the content went to: a folder moved out of the scope during a long
  // write (a link put in its place) must not take the file with it. A move between this check
  // and the rename, a few system calls, is not caught.
  Status commit(const Target& t) {
    if (::fsync(fd_.get()) != 0) return failure(t.given, errno);
    if (!still_there(t))
      return Error{t.given + ": its folder was moved or replaced while the file was written"};
    if (::renameat(folder_.get(), name_.c_str(), folder_.get(), t.parent.name.c_str()) != 0)
      return failure(t.given, errno);
    name_.clear();
    return {};
  }

 private:
  Replacement(UniqueFd folder, std::string name, UniqueFd fd)
      : folder_(std::move(folder)), name_(std::move(name)), fd_(std::move(fd)) {}

  bool still_there(const Target& t) const {
    auto real = t.scope->check(t.given, Use::Change);
    if (!real) return false;
    auto parent = open_parent(real.value());
    struct stat now {
    }, then{};
    return parent && parent.value().name == t.parent.name &&
           ::fstat(parent.value().folder.get(), &now) == 0 && ::fstat(folder_.get(), &then) == 0 &&
           now.st_dev == then.st_dev && now.st_ino == then.st_ino;
  }

  UniqueFd folder_;
  std::string name_;  // empty once it took the target's name
  UniqueFd fd_;
};

// Writes `produce`'s bytes to a hidden file and renames it over the target; on any failure the
// hidden file goes and the target stays as it was.
template <class Produce>
Status replace_file(const Target& t, Produce produce) {
  auto replacement = Replacement::begin(t);
  if (!replacement) return replacement.error();
  if (Status written = produce(replacement.value().fd()); !written) return written;
  return replacement.value().commit(t);
}

// Adds `bytes` to the end of the target, which is made when missing.
Status append_file(const Target& t, std::string_view bytes) {
  UniqueFd fd(::openat(t.parent.folder.get(), t.parent.name.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd) return failure(t.given, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(t.given, errno);
  if (!S_ISREG(st.st_mode)) return Error{t.given + ": not a file"};
  return write_all(fd.get(), bytes, t.given);
}

Status write_file(const Target& t, std::string_view bytes, bool append) {
  if (append) return append_file(t, bytes);
  return replace_file(t, [&](int fd) { return write_all(fd, bytes, t.given); });
}

// Long bytes of fs.writeFile as they come: each piece written to the hidden file at once, which
// takes the target's name at the end. Bytes to append are kept and added at the end in one go,
// so that a write that fails part way adds nothing.
class FileSink final : public ByteSink {
 public:
  FileSink(Target t, std::optional<Replacement> replacement)
      : target_(std::move(t)), replacement_(std::move(replacement)) {}

  void keep_room(std::size_t bytes) { kept_.reserve(bytes); }

  Status write(std::string_view bytes) override {
    if (!replacement_) {
      kept_.append(bytes);
      return {};
    }
    return write_all(replacement_->fd(), bytes, target_.given);
  }

  Result<json> finish() override {
    if (!replacement_) return done(append_file(target_, kept_));
    return done(replacement_->commit(target_));
  }

 private:
  Target target_;
  std::optional<Replacement> replacement_;  // none: bytes to append
  std::string kept_;
};

struct DirClose {
  void operator()(DIR* dir) const {
    if (dir) ::closedir(dir);
  }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

// A listing of the open folder, which stays open for the caller.
Result<DirPtr> list(int folder, const std::string& given) {
  const int fd = ::dup(folder);
  DirPtr dir(fd >= 0 ? ::fdopendir(fd) : nullptr);
  if (!dir) {
    const int code = errno;
    if (fd >= 0) ::close(fd);
    return failure(given, code);
  }
  return dir;
}

// The open file goes to the reply, which reads it as the page takes its pieces: the program
// never holds a long file whole, and the page gets the first bytes at once.
Result<json> read_file(OperationCall& oc) {
  auto t = target(oc, "path", Use::Look);
  if (!t) return t.error();
  auto opened = open_for_reading(t.value());
  if (!opened) return opened.error();
  oc.call.resolve_bytes(
      file_bytes(std::move(opened.value().fd), opened.value().size, std::move(t.value().given)));
  return json(nullptr);  // answered above
}

Result<json> read_text_file(OperationCall& oc) {
  auto t = target(oc, "path", Use::Look);
  if (!t) return t.error();
  auto bytes = read_whole(t.value());
  if (!bytes) return bytes.error();
  return json(std::move(bytes.value()));  // bytes that are not UTF-8 reach the page as U+FFFD
}

Result<json> write_binary(OperationCall& oc) {
  const std::string bytes = oc.args.take_bytes("contents");
  const bool append = oc.args.object("options").flag("append", false);
  auto t = target(oc, "path", Use::Change);
  if (!t) return t.error();
  return done(write_file(t.value(), bytes, append));
}

Result<std::unique_ptr<ByteSink>> open_write(OperationCall& oc, std::size_t byte_count) {
  const bool append = oc.args.object("options").flag("append", false);
  auto t = target(oc, "path", Use::Change);
  if (!t) return t.error();
  if (append) {
    auto sink = std::make_unique<FileSink>(std::move(t.value()), std::nullopt);
    sink->keep_room(byte_count);
    return std::unique_ptr<ByteSink>(std::move(sink));
  }
  auto replacement = Replacement::begin(t.value());
  if (!replacement) return replacement.error();
  return std::unique_ptr<ByteSink>(
      std::make_unique<FileSink>(std::move(t.value()), std::move(replacement.value())));
}

Result<json> write_text(OperationCall& oc) {
  const std::string text = oc.args.text("contents");
  const bool append = oc.args.object("options").flag("append", false);
  auto t = target(oc, "path", Use::Change);
  if (!t) return t.error();
  return done(write_file(t.value(), text, append));
}

Result<json> exists(OperationCall& oc) {
  const std::string given = oc.args.path("path");
  auto real = scope_of(oc.call.app())->check(given, Use::Look);
  if (!real) return real.error();
  auto parent = open_parent(real.value());
  if (!parent) return json(false);  // a folder on the way is missing, or no folder
  if (parent.value().name.empty()) return json(true);
  struct stat st {};
  return json(::fstatat(parent.value().folder.get(), parent.value().name.c_str(), &st,
                        AT_SYMLINK_NOFOLLOW) == 0);
}

Result<json> read_dir(OperationCall& oc) {
  const std::string given = oc.args.path("path");
  auto real = scope_of(oc.call.app())->check(given, Use::Look);
  if (!real) return real.error();
  auto folder = open_folder(real.value());
  if (!folder) return Error{given + ": " + folder.error().message};
  auto dir = list(folder.value().get(), given);
  if (!dir) return dir.error();
  json entries = json::array();
  while (const dirent* entry = ::readdir(dir.value().get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(folder.value().get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back({{"name", name},
                       {"isDirectory", S_ISDIR(st.st_mode)},
                       {"isFile", S_ISREG(st.st_mode)},
                       {"isSymlink", S_ISLNK(st.st_mode)}});
  }
  return entries;
}

Result<json> copy_file(OperationCall& oc) {
  auto from = target(oc, "from", Use::Look);
  if (!from) return from.error();
  auto to = target(oc, "to", Use::Change);
  if (!to) return to.error();
  auto source = open_regular(from.value());
  if (!source) return source.error();
  return done(replace_file(to.value(), [&](int fd) -> Status {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(source.value().get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failure(from.value().given, errno);
      if (n == 0) return {};
      if (auto s =
              write_all(fd, std::string_view(chunk, static_cast<std::size_t>(n)), to.value().given);
          !s)
        return s;
    }
  }));
}

Result<json> create_dir(OperationCall& oc) {
  const bool recursive = oc.args.object("options").flag("recursive", false);
  const std::string given = oc.args.path("path");
  auto real = scope_of(oc.call.app())->check(given, Use::Change);
  if (!real) return real.error();
  if (!recursive) {
    auto parent = open_parent(real.value());
    if (!parent) return Error{given + ": " + parent.error().message};
    if (::mkdirat(parent.value().folder.get(), parent.value().name.c_str(), 0755) != 0)
      return failure(given, errno);
    return json(nullptr);
  }
  // Made one folder at a time from the root, each one opened without following a link.
  UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const std::string_view name : path_parts(real.value())) {
    const std::string part(name);
    UniqueFd next(
        ::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT) {
      if (::mkdirat(folder.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
        return failure(given, errno);
      next = UniqueFd(
          ::openat(folder.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) return failure(given, errno);
    folder = std::move(next);
  }
  return json(nullptr);
}

Result<json> remove_dir(OperationCall& oc) {
  const bool recursive = oc.args.object("options").flag("recursive", false);
  auto t = target(oc, "path", Use::Change);
  if (!t) return t.error();
  const int parent = t.value().parent.folder.get();
  const char* name = t.value().parent.name.c_str();
  if (recursive) {
    UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return failure(t.value().given, errno);
    if (auto s = empty_folder(folder.get()); !s)
      return Error{t.value().given + ": " + s.error().message};
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return failure(t.value().given, errno);
  return json(nullptr);
}

Result<json> remove_file(OperationCall& oc) {
  auto t = target(oc, "path", Use::Change);
  if (!t) return t.error();
  struct stat st {};
  const int parent = t.value().parent.folder.get();
  const char* name = t.value().parent.name.c_str();
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return failure(t.value().given, errno);
  if (S_ISDIR(st.st_mode)) return Error{t.value().given + ": a folder, not a file"};
  if (::unlinkat(parent, name, 0) != 0) return failure(t.value().given, errno);
  return json(nullptr);
}

Result<json> rename(OperationCall& oc) {
  auto from = target(oc, "from", Use::Change);
  if (!from) return from.error();
  auto to = target(oc, "to", Use::Change);
  if (!to) return to.error();
  if (::renameat(from.value().parent.folder.get(), from.value().parent.name.c_str(),
                 to.value().parent.folder.get(), to.value().parent.name.c_str()) != 0)
    return failure(from.value().given, errno);
  return json(nullptr);
}

}  // namespace

void allow_picked_path(const AppHandle& app, std::string_view path, bool with_contents) {
  scope_of(app)->allow(path, with_contents);
}

void add_fs_module(OperationTable& table) {
  table.push_back({"fs|read_file", RunOn::Worker, read_file});
  table.push_back({"fs|read_text_file", RunOn::Worker, read_text_file});
  table.push_back({"fs|write_file", RunOn::Worker, write_binary, "contents", open_write});
  table.push_back({"fs|write_text_file", RunOn::Worker, write_text});
  table.push_back({"fs|exists", RunOn::Worker, exists});
  table.push_back({"fs|read_dir", RunOn::Worker, read_dir});
  table.push_back({"fs|copy_file", RunOn::Worker, copy_file});
  table.push_back({"fs|create_dir", RunOn::Worker, create_dir});
  table.push_back({"fs|remove_dir", RunOn::Worker, remove_dir});
  table.push_back({"fs|remove_file", RunOn::Worker, remove_file});
  table.push_back({"fs|rename", RunOn::Worker, rename});
}

}  // namespace shell::gtk
