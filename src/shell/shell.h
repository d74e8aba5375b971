// The web-view application shell: windows with a web view, a page bridge, tray, global shortcuts,
// plugins and a worker pool. This header, like every public header of the shell, speaks only the
// shell's own types; the GTK/WebKitGTK backend lives in src/shell/gtk.
//
// Threads: the main thread runs the event loop and makes every window call. AppHandle is usable
// from any thread; work reaches the main thread only through AppHandle::post().
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "shell/move_only_function.h"
#include "shell/result.h"

namespace shell {

// --- geometry ------------------------------------------------------------------------------------

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // of its top-left corner on the desktop
  PhysicalSize size;
  double scale_factor = 1.0;
};

// --- cookies -------------------------------------------------------------------------------------

// One cookie as a web view keeps it.
struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // a leading dot: the domain and its subdomains; else this host only
  std::string path;
  bool secure = false;
  bool http_only = false;
  std::optional<int64_t> expires;  // seconds since 1970; none for a session cookie
};

using CookiesDone = MoveOnlyFunction<void(Result<std::vector<Cookie>>)>;

// --- windows -------------------------------------------------------------------------------------

class AppHandle;

// One window of the application. Handles are shared; the shell keeps the window until it is
// destroyed, after which every operation fails. label() and eval_script() may be called from any
// thread, everything else on the main thread only.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  // The monitor the window is on; none when the system names none.
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;
  virtual Result<std::vector<Monitor>> available_monitors() const = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  // The system's visibility: a minimized window counts as visible.
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_decorated() const = 0;
  virtual Result<bool> is_fullscreen() const = 0;

  // The calls below have a default that reports an error, for windows of a backend (or a test's
  // fake) that cannot do them. Main thread only, like the ones above.
  // The client area's top-left corner on the desktop.
  virtual Result<PhysicalPosition> inner_position() const { return unsupported("inner_position"); }
  // The whole window, frame and title bar included.
  virtual Result<PhysicalSize> outer_size() const { return unsupported("outer_size"); }
  // Physical pixels per logical pixel.
  virtual Result<double> scale_factor() const { return unsupported("scale_factor"); }
  // Whether the window has the keyboard focus.
  virtual Result<bool> is_focused() const { return unsupported("is_focused"); }
  virtual Result<bool> is_resizable() const { return unsupported("is_resizable"); }
  virtual Result<std::string> title() const { return unsupported("title"); }
  virtual Status set_title(const std::string& title) {
    (void)title;
    return unsupported("set_title");
  }
  virtual Status set_resizable(bool resizable) {
    (void)resizable;
    return unsupported("set_resizable");
  }
  virtual Status set_always_on_top(bool on_top) {
    (void)on_top;
    return unsupported("set_always_on_top");
  }
  virtual Status unmaximize() { return unsupported("unmaximize"); }
  // Brings a minimized window back; a window that is not minimized stays as it is.
  virtual Status unminimize() { return unsupported("unminimize"); }
  // Asks the window to close as its close button does: the close-requested event runs first, so
  // plugins take the window's state and handlers may keep it open or close it themselves.
  virtual Status request_close() { return unsupported("request_close"); }

  virtual Status set_decorations(bool decorated) = 0;
  virtual Status set_inner_size(LogicalSize size) = 0;
  virtual Status set_outer_position(PhysicalPosition position) = 0;
  virtual Status maximize() = 0;
  virtual Status minimize() = 0;
  virtual Status set_fullscreen(bool fullscreen) = 0;
  // Makes the window visible in its current state: a minimized window stays minimized.
  virtual Status show() = 0;
  virtual Status hide() = 0;
  // Brings a visible, not minimized window to the foreground; does nothing for a minimized one.
  virtual Status set_focus() = 0;
  // Queues the close for the event loop; the window still exists when this returns.
  virtual Status close() = 0;

  // Evaluates a script in the document shown when it runs. From a worker thread it is posted to
  // the main loop and returns at once; it fails only when the loop no longer takes work. The
  // script's result and errors are never reported.
  virtual Status eval_script(std::string script) = 0;

  // Any thread; returns at once and never blocks the main thread. Reads the cookies that the
  // window's web view would send to `url` and calls `done` once with them, on the main thread.
  // From another thread the read is posted to the main loop; when the loop no longer takes work,
  // `done` runs at once on the calling thread with a failure, or never if the loop ends before
  // the read is answered. A window without a web view holds no cookies.
  virtual void cookies_for(std::string url, CookiesDone done) {
    (void)url;
    done(std::vector<Cookie>{});
  }

  // Any thread; returns at once. Has the window's web view download `url` itself, as a click on
  // a link to it would, so that the download goes to the application's engine download handler
  // (Builder::on_engine_download) with `name` as the engine's name for it: for the addresses only
  // the page's engine can read (blob:, data:). `done` runs once on the main thread when the
  // download has ended: success once the handler has the file, else the reason. It runs at once
  // on the calling thread with a failure when the loop no longer takes work.
  virtual void download(std::string url, std::string name, MoveOnlyFunction<void(Status)> done) {
    (void)url;
    (void)name;
    done(unsupported("download"));
  }

 private:
  Error unsupported(std::string_view call) const {
    return Error{"window " + label() + ": " + std::string(call) + " is not supported"};
  }
};

using WindowPtr = std::shared_ptr<Window>;

enum class WindowEventKind {
  Resized,
  Moved,
  CloseRequested,
  Destroyed,
  Focused,
  ScaleFactorChanged,
  // The application's window-event handler is written for these two as well; the GTK backend
  // reports neither (drops are left to the page, the theme is the desktop's).
  FileDrop,
  ThemeChanged,
};

struct WindowEvent {
  WindowPtr window;
  WindowEventKind kind = WindowEventKind::Resized;
  PhysicalPosition position;  // Moved: the new outer position
  PhysicalSize size;          // Resized: the new inner size
  bool focused = false;       // Focused
  double scale_factor = 1.0;  // ScaleFactorChanged

  // CloseRequested: cancels the shell's default handling (closing the window) once every
  // handler has run.
  void prevent_close() const {
    if (close_prevented) *close_prevented = true;
  }
  bool* close_prevented = nullptr;
};

// --- tray ----------------------------------------------------------------------------------------

struct TrayMenuItem {
  std::string id;
  std::string title;
};

struct Tray {
  std::string id;                  // the indicator's identifier on the session bus
  std::vector<TrayMenuItem> menu;  // in the order the user sees
};

struct TrayEvent {
  // IconClick: the tray handler is written to ignore clicks on the icon itself; the GTK backend's
  // indicator opens its menu on a click and reports none.
  enum class Kind { MenuItemClick, IconClick };
  Kind kind = Kind::MenuItemClick;
  std::string item_id;  // MenuItemClick
};

// --- build-time context --------------------------------------------------------------------------

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::span<const uint8_t> pixels;  // 8-bit RGBA, rows top to bottom
};

struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::span<const uint8_t> data;
};

// One remote origin that may call the host.
struct RemoteAccess {
  std::string host;                   // exact host name, compared byte for byte
  std::vector<std::string> windows;   // window labels
  bool page_api = false;              // may call the shell's page API modules
  std::vector<std::string> plugins;   // plugins whose commands it may call
  std::optional<std::string> scheme;  // unset: any scheme
};

// What one argument of a program that pages run must be.
struct ArgumentRule {
  std::string text;      // the argument itself, or the pattern it must match as a whole
  bool pattern = false;  // `text` is a regular expression (RE2 syntax)
};

// One program that pages may run through the shell module: the exact program and the arguments it
// may be given. The page can name nothing wider than an entry allows.
struct ProgramPermission {
  std::string program;  // an absolute path, compared byte for byte with the program the page names
  enum class Arguments {
    Without,   // the program runs without arguments only
    Anything,  // any arguments
    Listed,    // exactly as many as `rules`, each matching its rule
  };
  Arguments arguments = Arguments::Without;
  std::vector<ArgumentRule> rules;
};

// The settings of the shell configuration text that the shell acts on. The text may carry others
// (a content-security policy, an updater, build paths and commands, module switches): they are
// skipped, so a text written for a richer shell still reads.
struct Settings {
  std::vector<RemoteAccess> remote_access;
  std::vector<std::string> fs_scope;  // patterns such as "$DOWNLOAD/*"
  // Addresses the page API's HTTP requests may reach (url_scope.h); empty allows none.
  std::vector<std::string> http_scope;
  std::vector<ProgramPermission> program_scope;  // programs pages may run; empty: none
};

// The shell configuration text, as the shell's configuration reader gives it.
struct Config {
  PackageInfo package;
  Settings settings;
};

Result<Config> parse_config(std::string_view json_text);

struct Context {
  PackageInfo package;
  std::string bundle_identifier;
  std::string program_name;  // the process's name for the desktop (X11 WM_CLASS name part)
  std::string window_class;  // the windows' class, which the desktop entry names
  RgbaImage window_icon;
  std::optional<RgbaImage> tray_icon;
  std::span<const Asset> assets;
  Settings settings;
  // The process's arguments as it was started (the first one its name); nothing reads them but
  // a relaunch, which passes them on.
  std::vector<std::string> arguments;
};

// --- the application handle ----------------------------------------------------------------------

// What a backend implements (src/shell/backend.h).
class Backend;
class ByteSource;  // shell/bridge/byte_source.h

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  // Any thread. The window, or null when no window has that label.
  WindowPtr get_window(std::string_view label) const;
  // Any thread.
  std::vector<WindowPtr> windows() const;
  // Any thread. Queues work for the main thread; false when the event loop no longer takes work.
  bool post(Task work) const;
  // Any thread. Runs a detached task on the worker pool; false when the pool is shut down.
  bool spawn(Task task) const;
  // Any thread.
  const Context& context() const;
  const PackageInfo& package_info() const { return context().package; }
  // Main thread. Accelerator syntax: modifier names and one key joined by '+', e.g.
  // "Ctrl+Alt+K", "CmdOrCtrl+Shift+F5". Fails when the text is not a key combination or the
  // system refuses the grab.
  Status register_global_shortcut(std::string_view accelerator,
                                  std::function<void()> handler) const;
  // Any thread. Ends the process at once with this exit code; no exit event follows.
  [[noreturn]] void exit_process(int code) const;

  // Any thread: per-application values that plugins and commands keep.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    put_state(typeid(T), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(typeid(T)));
  }
  // The value kept for T, made by `make` (a callable giving std::shared_ptr<T>) when there is none.
  template <class T, class Make>
  std::shared_ptr<T> state_or_make(Make make) const {
    return std::static_pointer_cast<T>(
        find_or_put_state(typeid(T), [&]() -> std::shared_ptr<void> { return make(); }));
  }

  Backend& backend() const { return *backend_; }

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  void put_state(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> find_or_put_state(std::type_index type,
                                          const std::function<std::shared_ptr<void>()>& make) const;

  std::shared_ptr<Backend> backend_;
};

// --- window builder ------------------------------------------------------------------------------

struct WindowOptions {
  std::string label;
  std::string url;  // resolved against the application's own origin
  std::string title;
  std::optional<std::string> user_agent;
  bool fullscreen = false;
  bool resizable = true;
  bool visible = true;
  std::optional<LogicalSize> inner_size;
  // Where the outer frame goes; none: where the window manager puts it.
  std::optional<LogicalPosition> position;
  bool decorations = true;
  // Whether the shell takes files dropped onto the window over from the page. The GTK backend
  // never does; the main window still says so, for a backend that could.
  bool file_drop = true;
  bool always_on_top = false;
  // Run in this order in every document the window loads, frames included, before the
  // document's own scripts. The shell's page API object is in top documents only, so a frame's
  // scripts find none.
  std::vector<std::string> initialization_scripts;
  std::optional<std::filesystem::path> data_directory;
};

class WindowBuilder {
 public:
  WindowBuilder(AppHandle app, std::string label, std::string url);

  WindowBuilder& title(std::string title);
  WindowBuilder& user_agent(std::string user_agent);
  WindowBuilder& fullscreen(bool on);
  WindowBuilder& resizable(bool on);
  WindowBuilder& visible(bool on);
  WindowBuilder& inner_size(double width, double height);
  WindowBuilder& position(double x, double y);
  WindowBuilder& decorations(bool on);
  WindowBuilder& file_drop_enabled(bool on);
  WindowBuilder& always_on_top(bool on);
  WindowBuilder& initialization_script(std::string script);
  WindowBuilder& data_directory(std::filesystem::path path);

  // Main thread: creates the window and its web view at once and registers it by label.
  Result<WindowPtr> build();

 private:
  AppHandle app_;
  WindowOptions options_;
};

// --- page calls ----------------------------------------------------------------------------------

namespace detail {
// Carries one reply back to the page; provided by the backend. Its destructor releases a call
// that was never answered.
class Replier {
 public:
  virtual ~Replier() = default;
  virtual void reply(bool success, std::string json_value) = 0;
  // Fulfils with bytes, which the page gets as a Uint8Array: by default as the JSON text
  // {"$bytes": "<base64>"}; a backend may carry long ones another way.
  virtual void reply_bytes(std::string bytes);
  // Fulfils with the source's bytes, or rejects with the reason they could not be read. By
  // default they are read at once on the calling thread; a backend may read them later, a piece
  // at a time, as the page takes them.
  virtual void reply_source(std::shared_ptr<const ByteSource> source);
};
}  // namespace detail

// One call of the application's page API: a command name and one argument object from a page.
// Move-only; answered at most once, from any thread. Dropping it unanswered leaves the page's
// promise pending forever and leaks nothing.
class PageCall {
 public:
  PageCall(std::string command, std::string page_url, std::string args_json, WindowPtr window,
           AppHandle app, std::unique_ptr<detail::Replier> replier);
  PageCall(PageCall&&) noexcept;
  PageCall& operator=(PageCall&&) noexcept;
  ~PageCall();

  const std::string& command() const { return command_; }
  const std::string& page_url() const { return page_url_; }
  const WindowPtr& window() const { return window_; }
  const AppHandle& app() const { return app_; }
  // The argument object's JSON text exactly as the page sent it. Parse it on a worker.
  const std::string& args_json() const { return args_json_; }
  // Takes the argument text out, so that a text of many megabytes is not held twice; args_json()
  // is empty afterwards.
  std::string take_args_json() { return std::move(args_json_); }
  // Bytes that the page sent apart from the argument text, for the operation's bytes member; none
  // when they travel inside the text. Taken out once.
  void set_bytes(std::string bytes) { bytes_ = std::move(bytes); }
  std::optional<std::string> take_bytes() { return std::exchange(bytes_, std::nullopt); }

  void resolve(const nlohmann::json& value);
  void reject(const nlohmann::json& value);
  // Fulfils the call with a value already written as JSON text (valid JSON, UTF-8).
  void resolve_text(std::string json_text);
  // Fulfils the call with bytes, which reach the page as a Uint8Array.
  void resolve_bytes(std::string bytes);
  // The same with the bytes of a source, such as an open file, which may be read as the page
  // takes them, long after this returns; a read that fails then (a file that shrank) rejects the
  // call with its reason. Call it on a worker: a short source is read at once, on this thread.
  void resolve_bytes(std::shared_ptr<const ByteSource> source);
  bool answered() const { return !replier_; }

 private:
  std::string command_;
  std::string page_url_;
  std::string args_json_;
  std::optional<std::string> bytes_;
  WindowPtr window_;
  AppHandle app_;
  std::unique_ptr<detail::Replier> replier_;
};

// --- downloads the web engine starts
// ---------------------------------------------------------------

// One download that a web view starts by itself: a link with a download name that no page script
// took, an attachment answer, an answer the view cannot show, a blob or data link.
struct EngineDownload {
  std::string url;                  // the address answered (after redirects)
  int status = 0;                   // the answer's HTTP status; 0 when it has none
  std::string content_disposition;  // the answer's Content-Disposition header, its bytes as sent;
                                    // empty when none
  std::string suggested_name;       // the engine's own name: a link's download name, else a guess
  WindowPtr window;                 // the window whose page started it; null when unknown
};

// Where the engine writes one download, and who hears how it ended.
struct DownloadDestination {
  // The engine creates, fills and may replace this file (and files beside it named after it),
  // so it belongs in a folder of its own.
  std::filesystem::path file;
  // Main thread, exactly once: success when the whole answer is in `file`, else the reason. It
  // gives how the download ended for the handler: success once the file is where it belongs.
  std::function<Status(Status)> finished;
};

// The smallest answer that the engine leaves to the application to fetch again.
inline constexpr int64_t kRefetchMinimumBytes = int64_t{16} << 20;

// An answer that a web view was about to download and that the application can fetch again by
// itself, much faster than the engine writes a download: a GET over http or https answered with
// status 200, `Accept-Ranges: bytes` (a static file that the server lets clients fetch again)
// and a Content-Length of at least kRefetchMinimumBytes. The engine's own download never starts.
struct RefetchableDownload {
  EngineDownload download;  // no `suggested_name`: the engine has named nothing yet
  std::string user_agent;  // the web view's
  std::string referrer;    // what the engine's request sent as Referer; empty when nothing
};

// What the application does with the web engine's downloads. Every call runs on the main thread.
class DownloadHandler {
 public:
  virtual ~DownloadHandler() = default;
  // The answer's head has arrived. A destination lets the engine write; an error cancels the
  // download, which the handler has then reported itself.
  virtual Result<DownloadDestination> decide(const EngineDownload& download) = 0;
  // The download ended before any answer arrived (the network failed): nothing was written.
  virtual void failed_without_answer(const EngineDownload& download, const std::string& why) = 0;
  // The handler fetches the answer itself, with the window's cookies, and reports it as it
  // reports the engine's downloads.
  virtual void fetch_again(const AppHandle& app, RefetchableDownload download) = 0;
};

// --- plugins -------------------------------------------------------------------------------------

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Before the set-up handler runs, in the order the plugins were added.
  virtual Status initialize(const AppHandle& /*app*/) { return {}; }
  // Every window, as soon as it exists (inside WindowBuilder::build).
  virtual void window_created(const WindowPtr& /*window*/) {}
  // Every window event, before the application's window-event handlers.
  virtual void window_event(const WindowEvent& /*event*/) {}
  // Once, when the event loop ends.
  virtual void exit(const AppHandle& /*app*/) {}
  // A page call named "plugin:<name>|<command>" that passed the access check. Answer it.
  virtual void command(std::string_view command, PageCall call);
};

// --- process signals -----------------------------------------------------------------------------

// Main thread, first thing in main. From then on SIGTERM, SIGINT and SIGHUP end the application
// in order, as when its last window goes (see Builder::run), also when one comes during start-up
// before the event loop runs, and one that came while the launcher kept them blocked; a second one while that runs ends the process at once, by that
// signal. SIGPIPE is ignored: a peer that goes away fails the write, it does not end the program.
void handle_exit_signals();

// --- the application builder ---------------------------------------------------------------------

using TrayHandler = std::function<void(const AppHandle&, const TrayEvent&)>;
using PageCommandHandler = std::function<void(PageCall)>;
using SetupHandler = std::function<Status(const AppHandle&)>;
using WindowEventHandler = std::function<void(const WindowEvent&)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& tray(Tray tray, TrayHandler handler);
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& on_page_command(PageCommandHandler handler);
  Builder& setup(SetupHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  // Every download the web engine starts goes to this handler; without one the engine's
  // downloads are cancelled, so nothing is ever written where the engine alone chooses.
  Builder& on_engine_download(std::shared_ptr<DownloadHandler> handler);

  // Main thread. Builds the application on the GTK backend (plugins, then the set-up handler) and
  // runs the event loop. When the last window is gone the loop ends, plugins see exit, and the
  // process ends with exit code 0. Returns only when the application cannot be built.
  // Defined in the thin `orsel_shell` library, which links the shell with its backend.
  Status run(Context context);

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

struct Builder::Parts {
  std::optional<Tray> tray;
  TrayHandler tray_handler;
  std::vector<std::unique_ptr<Plugin>> plugins;
  PageCommandHandler page_command;
  SetupHandler setup;
  std::vector<WindowEventHandler> window_event_handlers;
  std::shared_ptr<DownloadHandler> download_handler;
};

}  // namespace shell
