// The tray icon: a StatusNotifierItem with a menu, through libayatana-appindicator.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "shell/gtk/backend.h"
#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

namespace fs = std::filesystem;

// Where the icon file goes. In the user's private runtime folder the file has a fixed name per
// application, replaced at each start, so an ended run leaves nothing behind; elsewhere (no
// runtime folder) a private folder of this run holds it and goes at exit.
struct IconPlace {
  fs::path file;
  fs::path owned_dir;  // removed at exit; empty when the folder is shared by runs
};

std::optional<IconPlace> icon_place(const std::string& bundle_identifier) {
  std::error_code ec;
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime && g_path_is_absolute(runtime) && fs::is_directory(runtime, ec)) {
    const bool plain = !bundle_identifier.empty() && bundle_identifier != "." &&
                       bundle_identifier != ".." &&
                       bundle_identifier.find('/') == std::string::npos;
    const fs::path dir = fs::path(runtime) / (plain ? bundle_identifier : "orsel");
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST)
      return IconPlace{dir / "tray-icon.png", {}};
  }
  std::string pattern = (fs::path(g_get_tmp_dir()) / "orsel-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return std::nullopt;
  return IconPlace{fs::path(pattern) / "tray-icon.png", fs::path(pattern)};
}

struct ItemClick {
  std::string item_id;
  std::shared_ptr<std::function<void(const TrayEvent&)>> on_event;
};

class AppIndicatorTray final : public TrayIcon {
 public:
  ~AppIndicatorTray() override { remove_files(); }

  void remove_files() override {
    if (owned_dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(owned_dir_, ec);
    owned_dir_.clear();
  }

  Status build(const Tray& tray, const RgbaImage* icon, const std::string& bundle_identifier,
               std::function<void(const TrayEvent&)> on_event) {
    std::string icon_name = "application-x-executable";
    if (icon && icon->width > 0 && icon->height > 0 &&
        icon->pixels.size() >= static_cast<size_t>(icon->width) * icon->height * 4) {
      auto written = write_icon(*icon, bundle_identifier);
      if (!written) return written.error();
      icon_name = written.value();
    }
    indicator_ = adopt(app_indicator_new(tray.id.c_str(), icon_name.c_str(),
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    menu_ = retain(GTK_MENU(gtk_menu_new()));
    auto shared_handler =
        std::make_shared<std::function<void(const TrayEvent&)>>(std::move(on_event));
    for (const TrayMenuItem& item : tray.menu) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
      g_signal_connect_data(
          entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* click = static_cast<ItemClick*>(data);
            TrayEvent event;
            event.kind = TrayEvent::Kind::MenuItemClick;
            event.item_id = click->item_id;
            // The handler may end the process; keep it alive for the call.
            auto handler = click->on_event;
            (*handler)(event);
          }),
          new ItemClick{item.id, shared_handler},
          [](gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); }, GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), entry);
      gtk_widget_show(entry);
    }
    app_indicator_set_menu(indicator_.get(), menu_.get());
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

 private:
  // The indicator takes icons by name or path only.
  Result<std::string> write_icon(const RgbaImage& icon, const std::string& bundle_identifier) {
    auto place = icon_place(bundle_identifier);
    if (!place) return Result<std::string>::fail("cannot create a folder for the tray icon");
    owned_dir_ = place->owned_dir;
    // Written beside and renamed over, so a tray host never reads half a file, even when two
    // runs start at once.
    std::string temp = place->file.string() + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return Result<std::string>::fail("cannot write the tray icon");
    ::close(fd);
    GBytesPtr bytes(g_bytes_new_static(icon.pixels.data(), icon.pixels.size()));
    auto pixbuf = adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                  icon.width, icon.height, icon.width * 4));
    GErrorPtr error;
    // Light compression: start-up waits for this file.
    const bool saved = gdk_pixbuf_save(pixbuf.get(), temp.c_str(), "png", ErrorOut(error),
                                       "compression", "1", nullptr);
    std::error_code ec;
    if (saved) fs::rename(temp, place->file, ec);
    if (!saved || ec) {
      fs::remove(temp, ec);
      return Result<std::string>::fail("cannot write the tray icon: " +
                                       (saved ? ec.message() : message_of(error)));
    }
    return place->file.string();
  }

  fs::path owned_dir_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkMenu> menu_;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(const Tray& tray, const RgbaImage* icon,
                                                   const std::string& bundle_identifier,
                                                   std::function<void(const TrayEvent&)> on_event) {
  auto result = std::make_unique<AppIndicatorTray>();
  if (auto s = result->build(tray, icon, bundle_identifier, std::move(on_event)); !s)
    return s.error();
  return std::unique_ptr<TrayIcon>(std::move(result));
}

}  // namespace shell::gtk
