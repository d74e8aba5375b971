// Start-up: reads the built-in configuration, prepares the data directory, builds the
// application on the shell and runs it. Once running, the shell's event loop ends the process.
#include <string>
#include <utility>
#include <vector>

#include "app/config/wevo_config.h"
#include "app/downloads/engine_download.h"
#include "app/embedded.h"
#include "app/menu/tray.h"
#include "app/stop.h"
#include "main/commands.h"
#include "main/setup.h"
#include "main/startup.h"
#include "main/window_events.h"
#include "shell/plugins/oauth.h"
#include "shell/plugins/window_state.h"
#include "shell/shell.h"
#include "shell/sys/descriptors.h"
#include "shell/sys/paths.h"

int main(int argc, char** argv) {
  using namespace orsel;
  // Before anything is read or made, so that a signal during start-up ends the program in order.
  shell::handle_exit_signals();
  // Before the engine and the pages open anything.
  shell::raise_open_file_limit();

  auto wevo = parse_wevo_config(embedded::wevo_config);
  if (!wevo) stop("Failed to parse wevo config: " + wevo.error().message);
  WevoConfig config = std::move(wevo).value();

  auto shell_config = shell::parse_config(embedded::shell_config);
  if (!shell_config) stop("Failed to parse shell config: " + shell_config.error().message);
  shell::PackageInfo package{shell_config.value().package.name,
                             shell_config.value().package.version, "Orsel developers",
                             "One web site as a desktop application"};

  auto data_dir = prepare_data_dir(shell::data_home(), package.name);
  if (!data_dir) stop(data_dir.error().message);
  // The settings travel on in the build-time context; nothing else of the text is kept.
  shell::Settings settings = std::move(shell_config.value().settings);
  // An access entry that names no host is for the site this program was built for.
  for (shell::RemoteAccess& entry : settings.remote_access)
    if (entry.host.empty()) entry.host = embedded::site_host;

  shell::Builder builder;
  // The Windows entry on Linux too: see names::wrapper_platform.
  const bool tray_on = config.system_tray.windows;
  shell::Tray tray = make_tray();
  tray.id = random_tray_id();
  if (tray_on) builder.tray(std::move(tray), handle_tray_event);

  if (config.windows.empty()) stop("At least one window configuration is required");
  std::string activation_shortcut = config.windows.front().activation_shortcut;

  builder.plugin(shell::window_state::plugin({shell::window_state::ALL, {}, {}}))
      .plugin(shell::oauth::plugin())
      .on_page_command(dispatch_page_command)
      .setup([config = std::move(config), dir = std::move(data_dir).value(),
              shortcut = std::move(activation_shortcut)](const shell::AppHandle& app) mutable {
        return setup_main_window(app, std::move(config), std::move(dir), std::move(shortcut));
      })
      .on_window_event(handle_window_event)
      .on_engine_download(engine_download_handler());

  const std::vector<shell::Asset> assets = shell_assets(embedded::assets);
  shell::Context context = build_context(std::move(package), std::move(settings), assets);
  // Not interpreted: kept only for a relaunch to pass on.
  context.arguments.assign(argv, argv + argc);
  auto status = builder.run(std::move(context));
  if (!status) stop("Failed to run application: " + status.error().message);
  return 0;
}
