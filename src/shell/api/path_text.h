// Path texts as the page API's path module handles them: POSIX rules, nothing looked up on disk
// (resolve alone reads the current folder).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// Any thread, as every function here. The parts between slashes, in order, empty and "." parts
// left out ("/a//./b/" → "a", "b").
std::vector<std::string_view> path_parts(std::string_view path);
// Collapses repeated slashes, "." parts and ".." parts after a name; keeps a trailing slash and
// leading ".." of a relative path. The empty text is ".".
std::string normalize_path(std::string_view path);
// The non-empty parts joined by "/", normalized; "." when none.
std::string join_paths(std::span<const std::string> parts);
// The parts from the last absolute one on, or the current folder before them; normalized, no
// trailing slash.
std::string resolve_paths(std::span<const std::string> parts);
// The folder part ("/a/b" → "/a", "a" → ".", "/" → "/").
std::string path_dirname(std::string_view path);
// The last part, without `suffix` when it ends with it and is not all of it.
std::string path_basename(std::string_view path, std::string_view suffix = {});
// The last part's extension from its last dot ("a.tar.gz" → ".gz"); none for ".bashrc" or "a".
std::string path_extname(std::string_view path);
bool path_is_absolute(std::string_view path);

}  // namespace shell
