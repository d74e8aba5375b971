#include "shell/gtk/page_api.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/gtk/address.h"
#include "shell/gtk/gobject.h"

namespace shell::gtk {
namespace {

using json = nlohmann::json;

// Reads the call's argument object on a worker (the main thread never parses one), takes the
// member `key` of type `T`, and hands it to `act` back on the main thread.
template <class T, class Act>
void with_argument(PageCall call, const char* key, Act act) {
  const AppHandle app = call.app();
  auto shared = std::make_shared<PageCall>(std::move(call));
  app.spawn([shared, key, act = std::move(act)]() mutable {
    PageCall& c = *shared;
    const json args = json::parse(c.args_json(), nullptr, false);
    const auto member = args.is_object() ? args.find(key) : args.end();
    T value{};
    bool typed = false;
    if (member != args.end()) {
      if constexpr (std::is_same_v<T, bool>) typed = member->is_boolean();
      if constexpr (std::is_same_v<T, std::string>) typed = member->is_string();
      if (typed) value = member->template get<T>();
    }
    if (!typed)
      return c.reject("invalid args for " + c.command() + ": `" + key + "` is missing or of the " +
                      "wrong type");
    const AppHandle a = c.app();
    // When the loop has ended the call goes unanswered with the rest of the program.
    (void)a.post([shared, value = std::move(value), act = std::move(act)]() mutable {
      act(std::move(*shared), std::move(value));
    });
  });
}

void open_address(PageCall call, const std::string& url) {
  if (!may_open(url))
    return call.reject("only http, https, mailto and tel addresses can be opened: " + url);
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, ErrorOut(error)))
    return call.reject("could not open " + url + ": " + message_of(error));
  call.resolve(nullptr);
}

// Hands the drag to the window manager, which moves the window until the button is let go. The
// button must still be down: a drag started after the release would follow the pointer with no
// button to end it.
Status start_dragging(WebKitWebView* web_view, ButtonPress press) {
  const Status none = Status::fail("no mouse button is held on the page");
  GtkWidget* top = web_view ? gtk_widget_get_toplevel(GTK_WIDGET(web_view)) : nullptr;
  if (!top || !GTK_IS_WINDOW(top)) return Status::fail("the page is not in a window");
  GdkWindow* gdk_window = gtk_widget_get_window(top);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(top));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk_window || !pointer || press.button < 1 || press.button > 5) return none;
  GdkModifierType mask = GdkModifierType(0);
  gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
  if (!(mask & (GDK_BUTTON1_MASK << (press.button - 1)))) return none;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(top), static_cast<int>(press.button), x, y, press.time);
  return {};
}

void answer(PageCall& call, const Status& status) {
  if (status)
    call.resolve(nullptr);
  else
    call.reject(status.error().message);
}

}  // namespace

PageOrigin page_origin(std::string_view url) {
  PageOrigin origin;
  const std::string text(url);
  GUriPtr uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) return origin;
  origin.scheme = g_uri_get_scheme(uri.get());  // GUri gives it in lower case
  const char* host = g_uri_get_host(uri.get());
  origin.local = origin.scheme == kAssetScheme && host && std::string_view(host) == "localhost" &&
                 g_uri_get_port(uri.get()) == -1;
  // GUri gives an IPv6 literal without its brackets.
  if (!host || !*host || host[0] == '[' || g_hostname_is_ip_address(host)) return origin;
  GCharPtr ascii(g_hostname_to_ascii(host));
  if (!ascii) return origin;
  GCharPtr lower(g_ascii_strdown(ascii.get(), -1));
  origin.host = lower.get();
  return origin;
}

bool may_open(std::string_view url) {
  constexpr std::array<std::string_view, 4> kPrefixes = {"http://", "https://", "mailto:", "tel:"};
  for (std::string_view prefix : kPrefixes)
    if (url.starts_with(prefix)) return true;
  return false;
}

void run_page_api_call(PageCall call, WebKitWebView* web_view, ButtonPress last_press) {
  const std::string_view command = call.command();
  if (command == kOpenCall) return with_argument<std::string>(std::move(call), "url", open_address);
  if (command == kSetFullscreenCall) {
    return with_argument<bool>(std::move(call), "fullscreen", [](PageCall c, bool on) {
      answer(c, c.window()->set_fullscreen(on));
    });
  }
  if (command == kIsFullscreenCall) {
    const auto fullscreen = call.window()->is_fullscreen();
    if (!fullscreen) return call.reject(fullscreen.error().message);
    return call.resolve(fullscreen.value());
  }
  if (command == kStartDraggingCall) return answer(call, start_dragging(web_view, last_press));
  call.reject("command " + std::string(command) + " not found");
}

}  // namespace shell::gtk
