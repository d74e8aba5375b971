/*
 * Holds the start-up steps that need no running application: the data directory, a random tray
 * identifier, the asset list and the context handed to the shell. main calls them in turn and
 * passes the result of shell_assets on to build_context.
 */
#include "main/startup.h"

#include <random>
#include <system_error>
#include <utility>

#include "app/embedded.h"
#include "orsel/names.h"

namespace orsel {
namespace {

// Carries the width, the height, and the pixel bytes with their count from the embedded image into
// the shell's image type.
shell::RgbaImage image(const orsel_embed::Rgba& rgba) {
  return {rgba.width, rgba.height, {rgba.pixels, rgba.size}};
}

}  // namespace

shell::Result<std::filesystem::path> prepare_data_dir(
    const std::optional<std::filesystem::path>& data_home, std::string_view product_name) {
  if (!data_home) return shell::Error{"Failed to get data dirname"};
  std::filesystem::path dir = *data_home / std::filesystem::path(product_name);
  std::error_code ec;
  // Follows links; a path that cannot even be queried counts as missing.
  if (std::filesystem::exists(dir, ec) && !ec) return dir;
  // Clears any error left by the existence query, so that ec reports only on the creation below.
  ec.clear();
  // A fresh account may have no ~/.local/share yet, or XDG_DATA_HOME may name a folder still to be
  // made: the parents are made too.
  std::filesystem::create_directories(dir, ec);
  // create_directories reports no error when the directory turns up already made, so only ec
  // decides failure; the message names the full path.
  if (ec) return shell::Error{"Can't create dir " + dir.string()};
  return dir;
}

std::string random_tray_id() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The alphabet holds 62 characters, so each of the 16 draws picks an index from 0 to 61 straight
  // from random_device.
  std::random_device source;
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string id(16, ' ');
  for (char& c : id) c = alphabet[pick(source)];
  return id;
}

std::vector<shell::Asset> shell_assets(std::span<const orsel_embed::Asset> assets) {
  std::vector<shell::Asset> out;
  out.reserve(assets.size());
  for (const auto& asset : assets) {
    // The data is re-typed as bytes; there is one shell asset per embedded one, in the same order,
    // with the capacity reserved up front.
    out.push_back(
        {asset.path, asset.mime, {reinterpret_cast<const uint8_t*>(asset.data), asset.size}});
  }
  return out;
}

shell::Context build_context(shell::PackageInfo package, shell::Settings settings,
                             std::span<const shell::Asset> assets) {
  shell::Context context;
  context.package = std::move(package);
  // The identity names come from names and the icons from the embedded images.
  context.bundle_identifier = names::bundle_identifier;
  context.program_name = names::program;
  context.window_class = names::window_class;
  context.window_icon = image(embedded::window_icon);
  context.tray_icon = image(embedded::tray_icon);
  context.assets = assets;
  context.settings = std::move(settings);
  return context;
}

}  // namespace orsel
