/*
 * Implements the GTK backend's reading of page addresses, its address check for opening, the shell
 * module's open operation and the start of a window drag. page_origin parses a URL with GUri and
 * fills in the scheme, whether it is the asset scheme's own localhost, and a lower-case ASCII host
 * name. open_with_system runs may_open before it hands anything to the system, so the open
 * operation registered by add_shell_module needs no check of its own. start_dragging hands the
 * drag to the window manager only when the press's button is still down.
 */
#include "shell/gtk/toolkit.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/api/operations.h"
#include "shell/gtk/address.h"
#include "shell/gtk/backend.h"
#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

Result<json> open_address(OperationCall& oc) {
  // The refusal from may_open and any launch failure both come back as the operation's error. A
  // success gives JSON null.
  if (auto opened = open_with_system(oc.args.text("url")); !opened) return opened.error();
  return json(nullptr);
}

}  // namespace

Status start_dragging(GtkWindow* window, ButtonPress press) {
  const Status none = Status::fail("no mouse button is held on the page");
  if (!window) return Status::fail("the window is gone");
  GtkWidget* top = GTK_WIDGET(window);
  GdkWindow* gdk_window = gtk_widget_get_window(top);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(top));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // Only buttons 1 to 5 have a GDK mask bit to test. Button 0, meaning no press seen yet, is
  // refused here.
  if (!gdk_window || !pointer || press.button < 1 || press.button > 5) return none;
  GdkModifierType mask = GdkModifierType(0);
  gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
  // The masks for buttons 1 to 5 lie next to each other, so press.button 3 tests GDK_BUTTON1_MASK
  // << 2, which is GDK_BUTTON3_MASK.
  if (!(mask & (GDK_BUTTON1_MASK << (press.button - 1)))) return none;
  int x = 0, y = 0;
  // The pointer's position is taken on the screen as a whole, not inside the window.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, static_cast<int>(press.button), x, y, press.time);
  return {};
}

PageOrigin page_origin(std::string_view url) {
  PageOrigin origin;
  const std::string text(url);
  GUriPtr uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return origin;
  origin.scheme = g_uri_get_scheme(uri.get());  // GUri gives it in lower case
  const char* host = g_uri_get_host(uri.get());
  // A page is local only on the asset scheme, with the host exactly "localhost" and no port
  // written in the address; GUri gives -1 for an absent port.
  origin.local = origin.scheme == kAssetScheme && host && std::string_view(host) == "localhost" &&
                 g_uri_get_port(uri.get()) == -1;
  // GUri gives an IPv6 literal without its brackets.
  if (!host || !*host || host[0] == '[' || g_hostname_is_ip_address(host)) return origin;
  // Converts an internationalized host name to its ASCII form. When that fails, the origin keeps
  // an empty host.
  GCharPtr ascii(g_hostname_to_ascii(host));
  if (!ascii) return origin;
  GCharPtr lower(g_ascii_strdown(ascii.get(), -1));
  origin.host = lower.get();
  return origin;
}

bool may_open(std::string_view url) {
  // The comparison is by exact bytes, so only these lower-case spellings pass.
  constexpr std::array<std::string_view, 4> kPrefixes = {"http://", "https://", "mailto:", "tel:"};
  for (std::string_view prefix : kPrefixes)
    if (url.starts_with(prefix)) return true;
  return false;
}

Status open_with_system(const std::string& url) {
  if (!may_open(url))
    return Status::fail("only http, https, mailto and tel addresses can be opened: " + url);
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, ErrorOut(error)))
    return Status::fail("could not open " + url + ": " + message_of(error));
  return {};
}

void add_shell_module(OperationTable& table) {
  // Runs on the main thread because open_with_system must be called there.
  table.push_back({std::string(kOpenOperation), RunOn::Main, open_address});
}

}  // namespace shell::gtk
