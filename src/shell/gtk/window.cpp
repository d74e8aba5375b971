// A window with a web view as its client area.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib names a macro like the shell's result type.
#undef Status
#endif

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "shell/gtk/address.h"
#include "shell/gtk/backend.h"
#include "shell/gtk/dialogs.h"
#include "shell/gtk/gobject.h"
#include "shell/gtk/recovery.h"

namespace shell::gtk {
namespace {

int rounded(double v) {
  return static_cast<int>(std::lround(v));
}

// GTK takes whole logical pixels, at least one.
bool valid_size(LogicalSize size) {
  return std::isfinite(size.width) && std::isfinite(size.height) && size.width >= 1 &&
         size.height >= 1 && size.width < 1e6 && size.height < 1e6;
}

// The smallest rectangle that holds every monitor, in the desktop's logical pixels; none when
// the display tells of no monitor.
std::optional<GdkRectangle> screens_area(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  std::optional<GdkRectangle> area;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    if (area)
      gdk_rectangle_union(&*area, &geometry, &*area);
    else
      area = geometry;
  }
  return area;
}

// What the screens can show, in whole logical pixels: no side beyond the monitors' combined
// area, since a web view draws all of its size whether it is seen or not (16384 pixels square
// took gigabytes).
std::pair<int, int> shown_size(GtkWindow* window, LogicalSize size) {
  int width = std::max(1, rounded(size.width)), height = std::max(1, rounded(size.height));
  if (const auto area = screens_area(window)) {
    width = std::min(width, std::max(1, area->width));
    height = std::min(height, std::max(1, area->height));
  }
  return {width, height};
}

// A top-left corner on the monitors' combined area, in logical pixels.
std::pair<int, int> shown_position(GtkWindow* window, int x, int y) {
  if (const auto area = screens_area(window)) {
    x = std::clamp(x, area->x, area->x + std::max(0, area->width - 1));
    y = std::clamp(y, area->y, area->y + std::max(0, area->height - 1));
  }
  return {x, y};
}

struct CookieListFree {
  void operator()(GList* list) const {
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  }
};

Cookie to_cookie(SoupCookie* c) {
  Cookie cookie;
  cookie.name = soup_cookie_get_name(c);
  cookie.value = soup_cookie_get_value(c);
  cookie.domain = soup_cookie_get_domain(c);
  cookie.path = soup_cookie_get_path(c);
  cookie.secure = soup_cookie_get_secure(c);
  cookie.http_only = soup_cookie_get_http_only(c);
  if (GDateTime* expires = soup_cookie_get_expires(c))
    cookie.expires = g_date_time_to_unix(expires);
  return cookie;
}

struct CookieRead {
  GObjectPtr<WebKitCookieManager> manager;
  CookiesDone done;
};

void cookies_read(GObject* manager, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieRead> read(static_cast<CookieRead*>(data));
  GErrorPtr error;
  std::unique_ptr<GList, CookieListFree> list(webkit_cookie_manager_get_cookies_finish(
      WEBKIT_COOKIE_MANAGER(manager), result, ErrorOut(error)));
  if (error) return read->done(Error{"cookies: " + message_of(error)});
  std::vector<Cookie> cookies;
  for (GList* item = list.get(); item; item = item->next)
    cookies.push_back(to_cookie(static_cast<SoupCookie*>(item->data)));
  read->done(std::move(cookies));
}

struct UserScriptUnref {
  void operator()(WebKitUserScript* s) const {
    if (s) webkit_user_script_unref(s);
  }
};

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(std::string label, WindowDeps deps)
      : label_(std::move(label)), deps_(std::move(deps)) {}

  ~WebWindow() override {
    if (window_) g_signal_handlers_disconnect_by_data(window_.get(), this);
    if (web_view_) g_signal_handlers_disconnect_by_data(web_view_.get(), this);
    // The last handle may go on a worker thread; GTK objects are released on the main thread.
    if (!deps_.gate->on_main_thread()) {
      auto release = std::make_shared<std::pair<GObjectPtr<GtkWindow>, GObjectPtr<WebKitWebView>>>(
          std::move(window_), std::move(web_view_));
      deps_.gate->post([release] {});
    }
  }

  // With `related`, the window of a page of that view's: the engine loads the view, and the
  // window shows when the engine says it is ready.
  void build(const WindowOptions& options, const std::string& address,
             WebKitWebView* related = nullptr) {
    options_ = options;
    popup_ = related != nullptr;
    window_ = retain(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    GtkWindow* w = window_.get();

    // Options apply in the order they are listed; the web view takes its settings, content
    // manager and context when it is made.
    gtk_window_set_title(w, options.title.c_str());
    auto settings = adopt(webkit_settings_new());
    if (options.user_agent)
      webkit_settings_set_user_agent(settings.get(), options.user_agent->c_str());
    if (deps_.software_rendering)
      webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The engine keeps a page from showing a data: address in a window of its own (a browser's
    // guard for the address bar, against a faked one). A page's window here has no address bar,
    // and shows what the page itself made: a preview the page opens at a data: address.
    if (related) webkit_settings_set_allow_top_navigation_to_data_urls(settings.get(), TRUE);
    if (options.fullscreen) {
      gtk_window_fullscreen(w);
      fullscreen_ = true;
    }
    resizable_ = options.resizable;
    LogicalSize size = options.inner_size.value_or(LogicalSize{800, 600});
    if (!valid_size(size)) size = LogicalSize{800, 600};
    const auto [width, height] = shown_size(w, size);
    gtk_window_set_default_size(w, width, height);
    if (!resizable_) fix_size(width, height);
    gtk_window_set_keep_above(w, options.always_on_top);
    gtk_window_set_decorated(w, options.decorations);

    auto manager = adopt(webkit_user_content_manager_new());
    // A related view takes its web process and context from the view it is related to.
    web_view_ = retain(WEBKIT_WEB_VIEW(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                               settings.get(), "user-content-manager", manager.get(), nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", deps_.web_context, "settings",
                               settings.get(), "user-content-manager", manager.get(), nullptr)));

    // The shell's own page script goes first, so that it runs before the application's.
    attach_bridge(manager.get(), web_view_.get(), deps_.bridge, weak_from_this());
    recover_web_process(web_view_.get(), address);
    watch_downloads(web_view_.get(), weak_from_this(), deps_.bridge->app);
    ask_script_confirms(web_view_.get(), deps_.context->package.name);
    // Every frame gets the application's scripts; only the top frame gets the bridge above, whose
    // calls the access check answers for that frame's page.
    for (const std::string& script : options.initialization_scripts) {
      std::unique_ptr<WebKitUserScript, UserScriptUnref> user_script(
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
      webkit_user_content_manager_add_script(manager.get(), user_script.get());
    }

    set_icon(deps_.context->window_icon);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(web_view_.get()));
    gtk_widget_show(GTK_WIDGET(web_view_.get()));
    connect_signals();
    // The engine sizes a page's window from the size the page asks for and the room its window
    // already takes around the view: a popup is left unrealized, with no size of its own yet, so
    // that the page's width and height are the view's.
    if (popup_) return;
    // A realized window knows its monitor and scale factor before it is first shown.
    gtk_widget_realize(GTK_WIDGET(w));
    if (options.position) {
      const double scale = widget_scale();
      (void)set_outer_position(PhysicalPosition{rounded(options.position->x * scale),
                                                rounded(options.position->y * scale)});
    }
    if (options.visible) gtk_widget_show(GTK_WIDGET(w));
    webkit_web_view_load_uri(web_view_.get(), address.c_str());
  }

  // --- Window --------------------------------------------------------------------------------

  const std::string& label() const override { return label_; }

  // What the window was built with.
  const WindowOptions& options() const { return options_; }

  WebKitWebView* web_view() const { return destroyed_ ? nullptr : web_view_.get(); }
  GtkWindow* gtk_window() const { return destroyed_ ? nullptr : window_.get(); }

  void destroy() {
    if (!destroyed_ && window_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
  }

  Result<PhysicalSize> inner_size() const override {
    if (auto s = alive(); !s) return s.error();
    int width = 0, height = 0;
    gtk_window_get_size(window_.get(), &width, &height);
    const int scale = widget_scale();
    return PhysicalSize{static_cast<uint32_t>(std::max(0, width * scale)),
                        static_cast<uint32_t>(std::max(0, height * scale))};
  }

  Result<PhysicalPosition> outer_position() const override {
    if (auto s = alive(); !s) return s.error();
    // An unmapped window has no position of its own in GTK (it reads 0,0): it keeps the one
    // it last had, or was last given.
    if (!gtk_widget_get_mapped(GTK_WIDGET(window_.get())) && known_position_)
      return *known_position_;
    return current_outer_position();
  }

  Result<std::optional<Monitor>> current_monitor() const override {
    if (auto s = alive(); !s) return s.error();
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_.get()));
    if (!gdk_window) return std::optional<Monitor>();
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(describe(monitor));
  }

  Result<std::vector<Monitor>> available_monitors() const override {
    if (auto s = alive(); !s) return s.error();
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_.get()));
    std::vector<Monitor> monitors;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(display, i)) monitors.push_back(describe(m));
    return monitors;
  }

  Result<bool> is_maximized() const override {
    if (auto s = alive(); !s) return s.error();
    return static_cast<bool>(gtk_window_is_maximized(window_.get()));
  }
  Result<bool> is_minimized() const override {
    if (auto s = alive(); !s) return s.error();
    return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  Result<bool> is_visible() const override {
    if (auto s = alive(); !s) return s.error();
    // GTK keeps a minimized window visible: only hide() withdraws it.
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_.get())));
  }
  Result<bool> is_decorated() const override {
    if (auto s = alive(); !s) return s.error();
    return static_cast<bool>(gtk_window_get_decorated(window_.get()));
  }
  Result<bool> is_fullscreen() const override {
    if (auto s = alive(); !s) return s.error();
    return fullscreen_;
  }

  Result<PhysicalPosition> inner_position() const override {
    if (auto s = alive(); !s) return s.error();
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_.get()));
    if (!gdk_window || !gtk_widget_get_mapped(GTK_WIDGET(window_.get()))) return outer_position();
    int x = 0, y = 0;
    gdk_window_get_origin(gdk_window, &x, &y);
    const int scale = widget_scale();
    return PhysicalPosition{x * scale, y * scale};
  }

  Result<PhysicalSize> outer_size() const override {
    if (auto s = alive(); !s) return s.error();
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_.get()));
    if (!gdk_window || !gtk_widget_get_mapped(GTK_WIDGET(window_.get()))) return inner_size();
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_window, &frame);
    const int scale = widget_scale();
    return PhysicalSize{static_cast<uint32_t>(std::max(0, frame.width * scale)),
                        static_cast<uint32_t>(std::max(0, frame.height * scale))};
  }

  Result<double> scale_factor() const override {
    if (auto s = alive(); !s) return s.error();
    return static_cast<double>(widget_scale());
  }

  Result<bool> is_focused() const override {
    if (auto s = alive(); !s) return s.error();
    return static_cast<bool>(gtk_window_is_active(window_.get()));
  }
  Result<bool> is_resizable() const override {
    if (auto s = alive(); !s) return s.error();
    return resizable_;
  }
  Result<std::string> title() const override {
    if (auto s = alive(); !s) return s.error();
    const char* title = gtk_window_get_title(window_.get());
    return std::string(title ? title : "");
  }

  Status set_title(const std::string& title) override {
    return act([&] { gtk_window_set_title(window_.get(), title.c_str()); });
  }
  Status set_resizable(bool resizable) override {
    return act([&] {
      if (resizable == resizable_) return;
      resizable_ = resizable;
      if (resizable) return apply_size_limits();
      int width = 0, height = 0;
      gtk_window_get_size(window_.get(), &width, &height);
      fix_size(width, height);
    });
  }
  Status set_always_on_top(bool on_top) override {
    return act([&] { gtk_window_set_keep_above(window_.get(), on_top); });
  }
  Status unmaximize() override {
    return act([&] { gtk_window_unmaximize(window_.get()); });
  }
  Status unminimize() override {
    return act([&] { gtk_window_deiconify(window_.get()); });
  }
  Status request_close() override {
    return act([&] { on_close_requested(); });
  }

  Status set_decorations(bool decorated) override {
    return act([&] { gtk_window_set_decorated(window_.get(), decorated); });
  }
  Status set_inner_size(LogicalSize size) override {
    if (!valid_size(size)) return Status::fail("window " + label_ + ": invalid inner size");
    return act([&] {
      const auto [width, height] = shown_size(window_.get(), size);
      if (!resizable_) fix_size(width, height);
      gtk_window_resize(window_.get(), width, height);
    });
  }
  Status set_outer_position(PhysicalPosition position) override {
    return act([&] {
      const int scale = widget_scale();
      const auto [x, y] = shown_position(window_.get(), rounded(position.x / double(scale)),
                                         rounded(position.y / double(scale)));
      gtk_window_move(window_.get(), x, y);
      known_position_ = PhysicalPosition{x * scale, y * scale};
    });
  }
  Status maximize() override {
    return act([&] { gtk_window_maximize(window_.get()); });
  }
  Status minimize() override {
    return act([&] { gtk_window_iconify(window_.get()); });
  }
  Status set_fullscreen(bool on) override {
    return act([&] {
      fullscreen_ = on;
      if (!resizable_) apply_size_limits();
      on ? gtk_window_fullscreen(window_.get()) : gtk_window_unfullscreen(window_.get());
    });
  }
  // gtk_widget_show maps a hidden window in the state it was hidden in (GTK remembers
  // iconified at unmap) and, unlike gtk_window_present, neither deiconifies nor focuses it.
  Status show() override {
    return act([&] { gtk_widget_show(GTK_WIDGET(window_.get())); });
  }
  Status hide() override {
    return act([&] { gtk_widget_hide(GTK_WIDGET(window_.get())); });
  }
  Status set_focus() override {
    return act([&] {
      GtkWidget* widget = GTK_WIDGET(window_.get());
      if (!gtk_widget_get_visible(widget) || (state_ & GDK_WINDOW_STATE_ICONIFIED)) return;
      gtk_window_present_with_time(window_.get(), focus_timestamp());
    });
  }

  Status close() override {
    if (auto s = alive(); !s) return s;
    std::weak_ptr<WebWindow> weak = shared_from_this();
    if (!deps_.gate->post([weak] {
          if (auto self = weak.lock(); self && !self->destroyed_)
            gtk_widget_destroy(GTK_WIDGET(self->window_.get()));
        }))
      return Status::fail("window " + label_ + ": the event loop has ended");
    return {};
  }

  Status eval_script(std::string script) override {
    if (!deps_.gate->on_main_thread()) {
      std::weak_ptr<WebWindow> weak = shared_from_this();
      if (!deps_.gate->post([weak, script = std::move(script)] {
            if (auto self = weak.lock()) (void)self->eval_script(script);
          }))
        return Status::fail("window " + label_ + ": the event loop has ended");
      return {};
    }
    if (auto s = alive(); !s) return s;
    webkit_web_view_evaluate_javascript(web_view_.get(), script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }

  void download(std::string url, std::string name, MoveOnlyFunction<void(Status)> done) override {
    if (!deps_.gate->on_main_thread()) {
      std::weak_ptr<WebWindow> weak = shared_from_this();
      auto pending = std::make_shared<MoveOnlyFunction<void(Status)>>(std::move(done));
      if (!deps_.gate->post([weak, url = std::move(url), name = std::move(name), pending] {
            if (auto self = weak.lock())
              self->download(url, name, std::move(*pending));
            else
              (*pending)(Status::fail("the window no longer exists"));
          }))
        (*pending)(Status::fail("window " + label_ + ": the event loop has ended"));
      return;
    }
    if (auto s = alive(); !s) return done(s);
    start_download(web_view_.get(), url, std::move(name), std::move(done));
  }

  void cookies_for(std::string url, CookiesDone done) override {
    if (!deps_.gate->on_main_thread()) {
      std::weak_ptr<WebWindow> weak = shared_from_this();
      auto pending = std::make_shared<CookiesDone>(std::move(done));
      if (!deps_.gate->post([weak, url = std::move(url), pending] {
            if (auto self = weak.lock())
              self->cookies_for(url, std::move(*pending));
            else
              (*pending)(Error{"the window no longer exists"});
          }))
        (*pending)(Error{"window " + label_ + ": the event loop has ended"});
      return;
    }
    if (auto s = alive(); !s) return done(s.error());
    WebKitCookieManager* manager =
        webkit_web_context_get_cookie_manager(webkit_web_view_get_context(web_view_.get()));
    auto* read = new CookieRead{retain(manager), std::move(done)};
    webkit_cookie_manager_get_cookies(manager, url.c_str(), nullptr, cookies_read, read);
  }

 private:
  Status alive() const {
    if (destroyed_ || !window_) return Status::fail("window " + label_ + " no longer exists");
    return {};
  }

  template <class F>
  Status act(F&& f) {
    if (auto s = alive(); !s) return s;
    f();
    return {};
  }

  // A window the user cannot resize: its minimum and maximum size are its size. (GTK's own
  // non-resizable mode sizes the window by its content's request, which a web view that has
  // loaded a page does not let shrink.)
  // Window managers keep a fixed-size window out of full screen, so the limits are lifted
  // while it is full screen.
  void fix_size(int width, int height) {
    fixed_size_ = {width, height};
    apply_size_limits();
  }
  void apply_size_limits() {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = fixed_size_.first;
    hints.min_height = hints.max_height = fixed_size_.second;
    const bool fixed = !resizable_ && !fullscreen_;
    gtk_window_set_geometry_hints(
        window_.get(), nullptr, &hints,
        fixed ? GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE) : GdkWindowHints(0));
  }

  int widget_scale() const { return gtk_widget_get_scale_factor(GTK_WIDGET(window_.get())); }

  PhysicalPosition current_outer_position() const {
    int x = 0, y = 0;
    gtk_window_get_position(window_.get(), &x, &y);
    const int scale = widget_scale();
    return PhysicalPosition{x * scale, y * scale};
  }

  static Monitor describe(GdkMonitor* monitor) {
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return Monitor{model ? model : "", PhysicalPosition{g.x * scale, g.y * scale},
                   PhysicalSize{static_cast<uint32_t>(std::max(0, g.width * scale)),
                                static_cast<uint32_t>(std::max(0, g.height * scale))},
                   static_cast<double>(scale)};
  }

  // Window managers refuse focus to requests without a recent timestamp.
  guint32 focus_timestamp() const {
    if (guint32 t = gtk_get_current_event_time()) return t;
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_.get()));
    if (gdk_window && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
#endif
    return GDK_CURRENT_TIME;
  }

  void set_icon(const RgbaImage& icon) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.pixels.size() < static_cast<size_t>(icon.width) * icon.height * 4)
      return;
    // The pixels are built into the program and outlive every window.
    GBytesPtr bytes(g_bytes_new_static(icon.pixels.data(), icon.pixels.size()));
    auto pixbuf = adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                  icon.width, icon.height, icon.width * 4));
    gtk_window_set_icon(window_.get(), pixbuf.get());
  }

  void dispatch(WindowEvent event) {
    if (auto host = deps_.host.lock()) host->dispatch_window_event(event);
  }

  WindowEvent event_of(WindowEventKind kind) {
    WindowEvent e;
    e.window = shared_from_this();
    e.kind = kind;
    return e;
  }

  // A page's request for a new window: a window of the program for what only the page can show
  // (see opens_program_window); any other address is left alone, and the page gets no window.
  GtkWidget* on_create(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (destroyed_ || !opens_program_window(uri ? uri : "")) return nullptr;
    auto host = deps_.host.lock();
    WebKitWebView* view = host ? host->open_popup(*this, uri ? uri : "") : nullptr;
    return view ? GTK_WIDGET(view) : nullptr;
  }

  void on_ready_to_show() {
    if (destroyed_) return;
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(web_view_.get()),
                                          &geometry);
    if (geometry.width > 0 && geometry.height > 0 &&
        valid_size(LogicalSize{double(geometry.width), double(geometry.height)}))
      gtk_window_resize(window_.get(), geometry.width, geometry.height);
    gtk_widget_show(GTK_WIDGET(window_.get()));
    gtk_window_present_with_time(window_.get(), focus_timestamp());
  }

  void on_page_title() {
    if (destroyed_) return;
    const char* title = webkit_web_view_get_title(web_view_.get());
    gtk_window_set_title(window_.get(), title && *title ? title : options_.title.c_str());
  }

  void connect_view_signals() {
    WebKitWebView* view = web_view_.get();
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
                       return static_cast<WebWindow*>(self)->on_create(action);
                     }),
                     this);
    if (!popup_) return;
    g_signal_connect(view, "ready-to-show", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       static_cast<WebWindow*>(self)->on_ready_to_show();
                     }),
                     this);
    // The page's window.close(), which the engine allows only for windows a page opened.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                       static_cast<WebWindow*>(self)->destroy();
                     }),
                     this);
    g_signal_connect(view, "notify::title", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       static_cast<WebWindow*>(self)->on_page_title();
                     }),
                     this);
  }

  void connect_signals() {
    connect_view_signals();
    GtkWidget* w = GTK_WIDGET(window_.get());
    g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                       static_cast<WebWindow*>(self)->on_close_requested();
                       return TRUE;
                     }),
                     this);
    g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<WebWindow*>(self)->on_destroy();
                     }),
                     this);
    g_signal_connect(w, "configure-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer self) {
                       static_cast<WebWindow*>(self)->on_configure(e->width, e->height);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(w, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) {
                       auto* window = static_cast<WebWindow*>(self);
                       window->state_ = e->new_window_state;
                       if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
                         window->fullscreen_ = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
                         if (!window->resizable_) window->apply_size_limits();
                       }
                       return FALSE;
                     }),
                     this);
    auto on_focus = +[](GtkWidget*, GdkEventFocus* e, gpointer self) {
      static_cast<WebWindow*>(self)->on_focus(e->in != 0);
      return FALSE;
    };
    g_signal_connect(w, "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(w, "focus-out-event", G_CALLBACK(on_focus), this);
    g_signal_connect(w, "notify::scale-factor",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       auto* window = static_cast<WebWindow*>(self);
                       WindowEvent e = window->event_of(WindowEventKind::ScaleFactorChanged);
                       e.scale_factor = window->widget_scale();
                       window->dispatch(std::move(e));
                     }),
                     this);
  }

  void on_close_requested() {
    auto keep = shared_from_this();
    bool prevented = false;
    WindowEvent e = event_of(WindowEventKind::CloseRequested);
    e.close_prevented = &prevented;
    dispatch(e);
    if (!prevented && !destroyed_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
  }

  void on_destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    auto keep = shared_from_this();
    // The view goes with its window (GTK still holds it until then); a handle to the window
    // that outlives it must not keep WebKit's page, and so its processes, alive.
    g_signal_handlers_disconnect_by_data(web_view_.get(), this);
    web_view_.reset();
    if (auto host = deps_.host.lock()) host->window_destroyed(keep);
  }

  void on_configure(int width, int height) {
    // Hiding reparents the window to the root at 0,0 on the way out; that is no move.
    if (!gtk_widget_get_visible(GTK_WIDGET(window_.get()))) return;
    const int scale = widget_scale();
    const PhysicalSize size{static_cast<uint32_t>(std::max(0, width * scale)),
                            static_cast<uint32_t>(std::max(0, height * scale))};
    const PhysicalPosition position = current_outer_position();
    known_position_ = position;
    if (!last_position_ || last_position_->x != position.x || last_position_->y != position.y) {
      last_position_ = position;
      WindowEvent e = event_of(WindowEventKind::Moved);
      e.position = position;
      dispatch(std::move(e));
    }
    if (!last_size_ || last_size_->width != size.width || last_size_->height != size.height) {
      last_size_ = size;
      WindowEvent e = event_of(WindowEventKind::Resized);
      e.size = size;
      dispatch(std::move(e));
    }
  }

  void on_focus(bool in) {
    WindowEvent e = event_of(WindowEventKind::Focused);
    e.focused = in;
    dispatch(std::move(e));
  }

  const std::string label_;
  WindowDeps deps_;
  WindowOptions options_;
  GObjectPtr<GtkWindow> window_;
  GObjectPtr<WebKitWebView> web_view_;
  bool destroyed_ = false;
  bool popup_ = false;
  bool resizable_ = true;
  std::pair<int, int> fixed_size_;
  bool fullscreen_ = false;
  GdkWindowState state_ = GdkWindowState(0);
  std::optional<PhysicalPosition> last_position_;   // as last reported by Moved
  std::optional<PhysicalPosition> known_position_;  // while unmapped
  std::optional<PhysicalSize> last_size_;
};

}  // namespace

Result<WindowPtr> create_web_window(const WindowOptions& options, const std::string& address,
                                    const WindowDeps& deps) {
  auto window = std::make_shared<WebWindow>(options.label, deps);
  window->build(options, address);
  return WindowPtr(std::move(window));
}

Result<WindowPtr> create_popup_window(const WindowOptions& options, WebKitWebView* related,
                                      const std::string& address, const WindowDeps& deps) {
  auto window = std::make_shared<WebWindow>(options.label, deps);
  window->build(options, address.empty() ? "about:blank" : address, related);
  return WindowPtr(std::move(window));
}

WebKitWebView* web_view_of(const Window& window) {
  const auto* web = dynamic_cast<const WebWindow*>(&window);
  return web ? web->web_view() : nullptr;
}

const WindowOptions* options_of(const Window& window) {
  const auto* web = dynamic_cast<const WebWindow*>(&window);
  return web ? &web->options() : nullptr;
}

GtkWindow* gtk_window_of(const Window& window) {
  const auto* web = dynamic_cast<const WebWindow*>(&window);
  return web ? web->gtk_window() : nullptr;
}

void destroy_web_window(const WindowPtr& window) {
  if (auto* web = dynamic_cast<WebWindow*>(window.get())) web->destroy();
}

}  // namespace shell::gtk
