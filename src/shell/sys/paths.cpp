#include "shell/sys/paths.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace shell {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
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
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    if (unescaped.rfind("$HOME/", 0) == 0) return home_dir / unescaped.substr(6);
    if (unescaped == "$HOME") return home_dir;
    if (!unescaped.empty() && unescaped.front() == '/') return std::filesystem::path(unescaped);
    return std::nullopt;
  }
  return std::nullopt;
}

// The real location of a path (links and ".." resolved as far as it exists), without a
// trailing slash.
std::filesystem::path real(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) resolved = path.lexically_normal();
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

// Whether `inner` is `outer` or lies below it (real locations).
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
    if (i == inner.end() || *i != *o) return false;
  return true;
}

// Whether a folder may serve as the download folder. Every page of the site may read and write
// in it, so it must not be the home folder or one that holds it (user-dirs.dirs says
// XDG_DOWNLOAD_DIR="$HOME/" for "no such folder"), nor meet the data, configuration or cache
// folders: those hold the program's cookies and window state, user-dirs.dirs itself and other
// programs' start-up entries.
bool fit_for_downloads(const std::filesystem::path& folder,
                       const std::optional<std::filesystem::path>& home_dir) {
  const std::filesystem::path candidate = real(folder);
  if (candidate == candidate.root_path()) return false;
  if (home_dir && within(real(*home_dir), candidate)) return false;
  for (const auto& kept : {data_home(), config_home(), cache_home()}) {
    if (!kept) continue;
    const std::filesystem::path own = real(*kept);
    if (within(own, candidate) || within(candidate, own)) return false;
  }
  return true;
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

std::optional<std::filesystem::path> download_dir() {
  const auto h = home();
  // A folder that is not fit counts as not set: the next one is asked.
  if (auto p = absolute_env("XDG_DOWNLOAD_DIR"); p && fit_for_downloads(*p, h)) return p;
  if (!h) return std::nullopt;
  if (auto p = user_dirs_download(*h); p && fit_for_downloads(*p, h)) return p;
  if (auto p = *h / "Downloads"; fit_for_downloads(p, h)) return p;
  return std::nullopt;
}

}  // namespace shell
