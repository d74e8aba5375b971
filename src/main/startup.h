// The pieces of start-up that do not need the running application.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded.h"
#include "shell/result.h"
#include "shell/shell.h"

namespace orsel {

// The data directory: `data_home` joined with the product name as one component. Anything that
// already exists at that path is taken as it is; otherwise the directory is made, with any missing
// parents. Errors carry the message to stop with: "Failed to get data dirname" without a data home,
// "Can't create dir <path>" when the directory cannot be made.
shell::Result<std::filesystem::path> prepare_data_dir(
    const std::optional<std::filesystem::path>& data_home, std::string_view product_name);

// 16 characters drawn at random from A-Z, a-z and 0-9; a new one at every call.
std::string random_tray_id();

// The program's built-in assets as the shell takes them; they point into `assets`.
std::vector<shell::Asset> shell_assets(std::span<const orsel_embed::Asset> assets);

// Everything the shell runs with: the package information, bundle identifier and icon names,
// the built-in window and tray icons, the assets and the shell configuration's settings.
shell::Context build_context(shell::PackageInfo package, shell::Settings settings,
                             std::span<const shell::Asset> assets);

}  // namespace orsel
