/*
 * Splits, cleans and takes apart POSIX path texts without looking anything up on disk. path_parts
 * returns views into the caller's text, so its pieces live only as long as that text does.
 * normalize_path folds ".." over those pieces, and join_paths and resolve_paths glue their inputs
 * together before handing the result to normalize_path. Only resolve_paths reads the process's
 * current folder.
 */
#include "shell/api/path_text.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace shell {
namespace {

// The last part's bounds, trailing slashes left out.
std::string_view last_part(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path made only of slashes has no last part: "//" trims to "/", which gives the empty view.
  if (path == "/") return {};
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string current_folder() {
  // getcwd with a null buffer and size 0 allocates the text itself, which std::free releases; if
  // it fails, the root is used.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string("/");
}

}  // namespace

std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The `<=` also visits the empty part after a trailing slash and handles the empty path; "a/"
  // gives "a" and then an empty part, which is dropped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string normalize_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> kept;
  for (const std::string_view part : path_parts(path)) {
    if (part == "..") {
      // A ".." cancels the name before it but never a kept ".."; an absolute path drops it at the
      // root, so "/../a" gives "/a" while "../../a" stays.
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!absolute)
        kept.push_back(part);
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  // When every part cancels out, "a/.." gives ".".
  if (out.empty()) return absolute ? "/" : ".";
  if (trailing && out != "/") out += '/';
  return out;
}

std::string join_paths(std::span<const std::string> parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize_path(joined);
}

std::string resolve_paths(std::span<const std::string> parts) {
  std::string joined;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    // Parts are walked from the end and prepended, so the first absolute part met stops the walk:
    // {"/x", "/y", "z"} gives "/y/z".
    joined = joined.empty() ? *it : *it + "/" + joined;
    if (it->front() == '/') break;
  }
  if (joined.empty() || joined.front() != '/') joined = current_folder() + "/" + joined;
  std::string out = normalize_path(joined);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string path_dirname(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view folder = path.substr(0, slash);
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  return folder.empty() ? "/" : std::string(folder);
}

std::string path_basename(std::string_view path, std::string_view suffix) {
  std::string_view name = last_part(path);
  // Requiring `name.size() > suffix.size()` keeps a name that equals the suffix whole.
  if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix))
    name.remove_suffix(suffix.size());
  return std::string(name);
}

std::string path_extname(std::string_view path) {
  const std::string_view name = last_part(path);
  const std::size_t dot = name.rfind('.');
  // dot == 0 gives ".bashrc" no extension; ".." needs its own test because its last dot is at 1.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return "";
  return std::string(name.substr(dot));
}

bool path_is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

}  // namespace shell
