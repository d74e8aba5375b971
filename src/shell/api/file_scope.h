// The file scope of the page API's file system module: which paths a page may read and write.
//
// Patterns come from the shell configuration: "$DOWNLOAD/*" is the download folder itself and
// everything below it, at any depth, names beginning with a dot included, letter case as the file
// system has it. A pattern without a trailing "/*" names exactly one path. Folder variables
// ($DOWNLOAD, $HOME, $DATA, $CONFIG, $CACHE, $TEMP, $APPDATA) are looked up at every check, so a
// download folder that moves is followed.
//
// A path is checked at its real location: ".." and "." parts, repeated slashes and symbolic links
// anywhere in it are resolved first; a path that does not exist yet is resolved through its
// nearest existing parent. Operations then reach the checked path through open_parent, which
// walks it from the root one folder at a time without following any link, so a link swapped in
// between the check and the use makes the operation fail instead of leaving the scope.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"
#include "shell/sys/unique_fd.h"

namespace shell {

inline constexpr std::string_view kPathNotAllowed = "path not allowed on the configured scope: ";

// The real location of an absolute path as described above; none for a relative path or one
// whose existing part cannot be resolved (a loop of links, a part that is no folder).
std::optional<std::string> real_location(std::string_view path);

// The folder that holds a checked path, opened by a walk from the root that follows no link,
// and the last part of the path. Fails with the system's reason ("a part of the path changed" for
// a link met on the way).
struct ParentFolder {
  UniqueFd folder;
  std::string name;  // empty for the root itself
};
Result<ParentFolder> open_parent(std::string_view real_path);

// Opens a checked folder itself (for listing), following no link.
Result<UniqueFd> open_folder(std::string_view real_path);

// Removes everything inside the open folder `folder`, at any depth, links as links, with a few
// descriptors whatever the depth: one folder is open at a time, and the walk goes back up by ".."
// only to the folder it came from (device and inode compared), so a folder moved meanwhile makes
// it fail rather than go elsewhere. Fails with the system's reason.
Status empty_folder(int folder);

class FileScope {
 public:
  // `folder` gives the value of a variable ("DOWNLOAD") or none when it has none.
  using FolderLookup = std::function<std::optional<std::filesystem::path>(std::string_view)>;

  FileScope(std::vector<std::string> patterns, FolderLookup folder);

  // What the caller will do there. A pattern's folder itself ("$DOWNLOAD" of "$DOWNLOAD/*") may
  // be looked at (listed, asked about) but not changed: removing or replacing the download
  // folder is not within "everything below it".
  enum class Use { Look, Change };

  // Any thread. The real location of `given` when it lies within the scope, else the refusal
  // "path not allowed on the configured scope: " + `given`.
  Result<std::string> check(std::string_view given, Use use = Use::Change) const;

  // Any thread. Adds a path the user picked for the rest of the run: a folder with everything
  // below it (`with_contents`), or that one path.
  void allow(std::string_view path, bool with_contents);

 private:
  struct Rule {
    std::string path;  // real location
    bool with_contents = false;
  };
  std::vector<Rule> rules() const;

  std::vector<std::string> patterns_;
  FolderLookup folder_;
  mutable std::mutex mutex_;
  std::vector<Rule> picked_;
};

// The folder variables by the XDG conventions, as the configured patterns use them.
std::optional<std::filesystem::path> scope_folder(std::string_view variable,
                                                  std::string_view bundle_identifier);

}  // namespace shell
