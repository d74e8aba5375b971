// The user's folders, by the XDG base directory and user directory conventions.
#pragma once

#include <filesystem>
#include <optional>

namespace shell {

// $HOME when it is an absolute path.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; none without a home.
std::optional<std::filesystem::path> config_home();

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache; none without a home.
std::optional<std::filesystem::path> cache_home();

// $TMPDIR when it is an absolute path, else /tmp.
std::filesystem::path temp_dir();

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; none without a home.
std::optional<std::filesystem::path> data_home();

// XDG_DOWNLOAD_DIR from the environment or from $XDG_CONFIG_HOME/user-dirs.dirs, else
// $HOME/Downloads; none without a home. Looked up anew at every call. Pages may read and write in
// it, so a folder that is "/", the home folder or one that holds it, or that is, holds or lies
// within the data, configuration or cache folder (by real location) counts as not set; none when
// even $HOME/Downloads is such a folder.
std::optional<std::filesystem::path> download_dir();

}  // namespace shell
