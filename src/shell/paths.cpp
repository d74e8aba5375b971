/*
 * Finds the user's standard folders from the XDG environment variables, falling back to folders
 * under HOME. An environment value counts only when it is set, non-empty and absolute; otherwise
 * the next source is tried. Every function but temp_dir returns nullopt when no source gives a
 * folder, and temp_dir falls back to /tmp. download_dir alone also reads the user-dirs.dirs file.
 */
#include "shell/paths.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace shell {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value or a relative one such as "tmp" is treated as unset.
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home() {
  return absolute_env("HOME");
}

// Reads XDG_DOWNLOAD_DIR="$HOME/Some Folder" from user-dirs.dirs. The file's format allows only
// an absolute path or one starting with $HOME/, in double quotes.
std::optional<std::filesystem::path> user_dirs_download(const std::filesystem::path& home_dir) {
  std::filesystem::path config = absolute_env("XDG_CONFIG_HOME").value_or(home_dir / ".config");
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    // Only the first XDG_DOWNLOAD_DIR line is used; a badly quoted value there gives nullopt
    // without looking at later lines.
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
      // A backslash keeps the next character as it is, so "a\"b" becomes a"b; a trailing backslash
      // stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    // For example, "$HOME/Downloads" becomes home_dir / "Downloads".
    if (unescaped.rfind("$HOME/", 0) == 0) return home_dir / unescaped.substr(6);
    if (unescaped == "$HOME") return home_dir;
    if (!unescaped.empty() && unescaped.front() == '/') return std::filesystem::path(unescaped);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  return home();
}

std::optional<std::filesystem::path> config_home() {
  if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
  if (auto h = home()) return *h / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> cache_home() {
  if (auto p = absolute_env("XDG_CACHE_HOME")) return p;
  if (auto h = home()) return *h / ".cache";
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  return absolute_env("TMPDIR").value_or(std::filesystem::path("/tmp"));
}

std::optional<std::filesystem::path> data_home() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return p;
  if (auto h = home()) return *h / ".local" / "share";
  return std::nullopt;
}

// Order: the environment variable, then user-dirs.dirs, then ~/Downloads, which is used even when
// it does not exist.
std::optional<std::filesystem::path> download_dir() {
  if (auto p = absolute_env("XDG_DOWNLOAD_DIR")) return p;
  auto h = home();
  if (!h) return std::nullopt;
  if (auto p = user_dirs_download(*h)) return p;
  return *h / "Downloads";
}

}  // namespace shell
