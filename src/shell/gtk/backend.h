// Internals of the GTK backend shared between its files. Not part of the shell's public API.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"
#include "shell/gtk/bridge.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitResponsePolicyDecision WebKitResponsePolicyDecision;
typedef struct _GtkWindow GtkWindow;

namespace shell::gtk {

// The main loop's door for other threads. Closed once the loop has ended; a post after that
// fails and its work is dropped.
class MainLoopGate {
 public:
  MainLoopGate() : main_thread_(std::this_thread::get_id()) {}
  bool post(Task work);
  void close();
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

 private:
  std::mutex mutex_;
  bool open_ = true;
  const std::thread::id main_thread_;
};

// What a window needs from the application it belongs to.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Plugins first, then the application's handlers.
  virtual void dispatch_window_event(const WindowEvent& event) = 0;
  virtual void window_destroyed(const WindowPtr& window) = 0;
  // Main thread. The web view of a new window for a page of `opener` that opens a window of its
  // own at `address` (a blank one to write into, a blob or data address), related to the opener's
  // view so that the page gets the new window's object; null when no more windows may open.
  virtual WebKitWebView* open_popup(const Window& opener, const std::string& address) = 0;
};

struct WindowDeps {
  std::shared_ptr<MainLoopGate> gate;
  std::weak_ptr<WindowHost> host;
  std::shared_ptr<const BridgeHost> bridge;
  const Context* context = nullptr;
  WebKitWebContext* web_context = nullptr;
  bool software_rendering = false;
};

// Creates the window and its web view on the main thread; the address must already be resolved.
Result<WindowPtr> create_web_window(const WindowOptions& options, const std::string& address,
                                    const WindowDeps& deps);
// Main thread. The same for a window that a page of `related`'s opens: its view shares the
// related view's web process and context, the engine loads what the page asked for, and the
// window shows, at the size the page gave, once the engine says it is ready. Its title follows
// its page's. A page's window.close() closes it.
// `address` is what the page asked for, which the view loads again should its web process end.
Result<WindowPtr> create_popup_window(const WindowOptions& options, WebKitWebView* related,
                                      const std::string& address, const WindowDeps& deps);

// Main thread. The web view of a window made by create_web_window; null for any other window or
// once it is destroyed.
WebKitWebView* web_view_of(const Window& window);
// Any thread. The options a window made by create_web_window was built with; null for any
// other window.
const WindowOptions* options_of(const Window& window);
// Main thread. The same window's GTK window, as the parent of its dialogs.
GtkWindow* gtk_window_of(const Window& window);

// Destroys a window made by create_web_window; its host hears of it as of any destruction.
void destroy_web_window(const WindowPtr& window);

// Main thread. Hands every download that `context` starts to `handler`; with none they are
// cancelled.
void route_downloads(WebKitWebContext* context, std::shared_ptr<DownloadHandler> handler);
// Main thread. Stops every engine download still running, so that nothing it wrote is left behind
// when the process ends; report_ended_downloads then tells their handlers that they failed, once
// the network process has ended and can no longer write a piece where they were going.
void end_engine_downloads();
void report_ended_downloads();
// Main thread. Has `web_view` download `url` as the handler's other downloads, named `name`;
// `done` hears how it ended (Window::download).
void start_download(WebKitWebView* web_view, const std::string& url, std::string name,
                    MoveOnlyFunction<void(Status)> done);
// Main thread. Keeps the window on its web view, so that the view's downloads name their window,
// has the view download the answers it cannot show, and gives the answers that can be fetched
// again to its context's download handler instead.
void watch_downloads(WebKitWebView* web_view, std::weak_ptr<Window> window, AppHandle app);
// Main thread. The answer that `decision` is about, with the view's user agent and the request's
// referrer, when it can be fetched again (shell/refetch.h); else none.
std::optional<RefetchableDownload> refetchable(WebKitWebView* view,
                                               WebKitResponsePolicyDecision* decision,
                                               WindowPtr window);

// One web context per data directory (none: WebKit's own default places), each serving the
// built-in assets under the asset scheme and routing its downloads to the handler.
class WebContexts {
 public:
  WebContexts(std::span<const Asset> assets, std::shared_ptr<DownloadHandler> downloads);
  ~WebContexts();
  WebKitWebContext* get(const std::optional<std::filesystem::path>& data_directory);
  // Drops every context; once no web view uses them either, WebKit lets its network process go.
  void clear();

 private:
  struct Entry;
  std::span<const Asset> assets_;
  std::shared_ptr<DownloadHandler> downloads_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// WebKit's network processes started by this process.
std::vector<int> network_process_ids();
// Waits until these processes have ended, or the time is up; false when some still run. Runs the
// main context meanwhile: WebKit lets its processes go through it.
bool wait_for_exit(const std::vector<int>& pids, std::chrono::milliseconds limit);

// Main thread. The orderly end that the last window's going starts: the event loop stops, plugins
// see exit (the window state is saved), what pages stored is written, and the process ends with
// `code`; with `relaunch` the program is started again, with its arguments, just before.
void end_application(Backend& backend, int code, bool relaunch);

// True when GL would be drawn in software (an X server without direct rendering, such as Xvfb).
bool software_rendering_only();

// The tray icon and its menu; lives until the process ends.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Removes the icon file written for the indicator.
  virtual void remove_files() = 0;
};
// The icon file goes to the user's runtime folder under the bundle identifier.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(const Tray& tray, const RgbaImage* icon,
                                                   const std::string& bundle_identifier,
                                                   std::function<void(const TrayEvent&)> on_event);

}  // namespace shell::gtk
