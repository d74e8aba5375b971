// The application: GTK's main loop, the window registry, plugins, tray, global shortcuts and the
// worker pool.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/api/operations.h"
#include "shell/api/programs.h"
#include "shell/gtk/address.h"
#include "shell/gtk/backend.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/shortcuts.h"
#include "shell/gtk/windows_module.h"
#include "shell/task_pool.h"

namespace shell::gtk {

// --- MainLoopGate --------------------------------------------------------------------------------

bool MainLoopGate::post(Task work) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(work)), [](gpointer data) { delete static_cast<Task*>(data); });
  return true;
}

void MainLoopGate::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

namespace {

// A key no page can guess: 32 random bytes from the kernel, as hex.
std::string random_key() {
  unsigned char bytes[32];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

class GtkBackend final : public Backend, public WindowHost {
 public:
  GtkBackend(Builder::Parts parts, Context context)
      : parts_(std::move(parts)),
        context_(std::move(context)),
        gate_(std::make_shared<MainLoopGate>()),
        web_contexts_(context_.assets, parts_.download_handler) {}

  void set_self(std::weak_ptr<GtkBackend> self) { self_ = std::move(self); }
  void set_bridge(std::shared_ptr<const BridgeHost> bridge) { bridge_ = std::move(bridge); }
  Builder::Parts& parts() { return parts_; }
  MainLoopGate& gate() { return *gate_; }
  void set_tray(std::unique_ptr<TrayIcon> tray) { tray_ = std::move(tray); }

  // Breaks the cycle through the bridge's handle when run returns without running the loop.
  void release() { bridge_.reset(); }

  // True when the loop should not start: the last window went, or an orderly end was asked for,
  // before it ran.
  bool end_requested() const { return quit_requested_; }
  // From the loop's end on, nothing is handed to the application any more.
  bool exiting() const { return exiting_; }

  void before_exit() {
    exiting_ = true;
    gate_->close();
    if (gate_->on_main_thread()) end_engine_downloads();
    // Programs that pages started end with the application (their owner is gone).
    if (auto children = std::static_pointer_cast<Children>(find_state(typeid(Children))))
      children->stop_all();
    if (tray_) tray_->remove_files();
    std::fflush(nullptr);
  }

  // WebKit's network process keeps what pages store (local storage is written in batches every
  // half second) and writes the rest only when its last client lets it go. Ending this process
  // first loses those writes: the network process is then cut short, for instance by the end of
  // the session bus it is connected to. So the web views and contexts go first, and this process
  // waits, for a bounded time, until the network process has finished.
  void let_website_data_settle() {
    const std::vector<int> network = network_process_ids();
    for (const WindowPtr& window : windows()) destroy_web_window(window);
    web_contexts_.clear();
    wait_for_exit(network, std::chrono::seconds(2));
    report_ended_downloads();
  }

  // --- Backend ------------------------------------------------------------------------------

  WindowPtr get_window(std::string_view label) const override {
    std::lock_guard lock(windows_mutex_);
    for (auto& w : windows_)
      if (w->label() == label) return w;
    return nullptr;
  }

  std::vector<WindowPtr> windows() const override {
    std::lock_guard lock(windows_mutex_);
    return windows_;
  }

  bool post(Task work) const override { return gate_->post(std::move(work)); }

  bool spawn(Task task) const override {
    std::call_once(pool_once_, [this] {
      pool_ = std::make_unique<TaskPool>(std::max(4u, std::thread::hardware_concurrency()));
    });
    return pool_->spawn(std::move(task));
  }

  const Context& context() const override { return context_; }

  Status register_global_shortcut(std::string_view accelerator,
                                  std::function<void()> handler) override {
    return global_shortcuts(*this).register_for_app(accelerator,
                                                    [this, handler = std::move(handler)] {
                                                      if (!exiting_) handler();
                                                    });
  }

  [[noreturn]] void exit_process(int code) override {
    // Called again from work that runs while the first call waits: that one finishes the job.
    // Off the main thread GTK and WebKit are out of reach, so nothing is waited for there.
    if (!exiting_.exchange(true)) {
      before_exit();
      if (gate_->on_main_thread()) let_website_data_settle();
    }
    _exit(code);
  }

  Result<WindowPtr> create_window(const WindowOptions& options) override {
    auto fail = [&](const std::string& why) {
      return Result<WindowPtr>::fail("cannot create window " + options.label + ": " + why);
    };
    if (!gate_->on_main_thread()) return fail("windows are created on the main thread");
    if (get_window(options.label)) return fail("a window with this label exists");
    auto address = resolve_window_address(options.url);
    if (!address) return fail(address.error().message);

    auto window = create_web_window(options, address.value(), window_deps(options));
    if (!window) return window;
    {
      std::lock_guard lock(windows_mutex_);
      windows_.push_back(window.value());
    }
    for (auto& plugin : parts_.plugins) plugin->window_created(window.value());
    return window;
  }

  // --- WindowHost ---------------------------------------------------------------------------

  // Built as the opener's window is (page scripts, bridge, user agent, data folder), under a label
  // of its own. Plugins never hear of it: it is the page's passing window, whose size and place
  // are not kept.
  WebKitWebView* open_popup(const Window& opener, const std::string& address) override {
    const WindowOptions* parent = options_of(opener);
    WebKitWebView* related = web_view_of(opener);
    if (!parent || !related || exiting_ || windows().size() >= kMaxWindows) return nullptr;
    WindowOptions options;
    options.label = free_popup_label();
    options.url = address;
    options.title = context_.package.name;
    options.user_agent = parent->user_agent;
    options.file_drop = parent->file_drop;
    options.initialization_scripts = parent->initialization_scripts;
    options.data_directory = parent->data_directory;
    options.visible = false;
    auto window = create_popup_window(options, related, address, window_deps(options));
    if (!window) return nullptr;
    {
      std::lock_guard lock(windows_mutex_);
      windows_.push_back(window.value());
    }
    return web_view_of(*window.value());
  }

  void dispatch_window_event(const WindowEvent& event) override {
    // Windows closed on the way out are no events: the application has had its last word.
    if (exiting_) return;
    for (auto& plugin : parts_.plugins) plugin->window_event(event);
    for (auto& handler : parts_.window_event_handlers) handler(event);
    emit_window_event(*this, event);
  }

  void window_destroyed(const WindowPtr& window) override {
    bool last = false;
    {
      std::lock_guard lock(windows_mutex_);
      std::erase(windows_, window);
      last = windows_.empty();
    }
    if (exiting_) return;
    page_went_away(*this, window->label(), PageEnd::WindowClosed);
    WindowEvent event;
    event.window = window;
    event.kind = WindowEventKind::Destroyed;
    dispatch_window_event(event);
    if (last) end_in_order(0);
  }

  void set_software_rendering(bool on) { software_rendering_ = on; }

  WindowDeps window_deps(const WindowOptions& options) {
    WindowDeps deps;
    deps.gate = gate_;
    deps.host = std::static_pointer_cast<WindowHost>(self_.lock());
    deps.bridge = bridge_;
    deps.context = &context_;
    deps.web_context = web_contexts_.get(options.data_directory);
    deps.software_rendering = software_rendering_;
    return deps;
  }

  // popup-1, popup-2, ...: the first that no window has, a page's own windows included.
  std::string free_popup_label() {
    for (;;) {
      std::string label = "popup-" + std::to_string(++popups_);
      if (!get_window(label)) return label;
    }
  }

  // Main thread. The one orderly end, whoever asks for it: the event loop stops (or does not
  // start), plugins see exit once (the window state plugin saves what the windows show now), the
  // web views are released and the network process is given its time to write what pages stored
  // (the tail of run()); then the process ends with `code`. Asking again changes nothing.
  void end_in_order(int code, bool relaunch = false) {
    if (quit_requested_ || exiting_) return;
    quit_requested_ = true;
    exit_code_ = code;
    relaunch_ = relaunch;
    if (gtk_main_level() > 0) gtk_main_quit();
    // A page's print dialog runs a loop of its own, from which the main loop cannot return: the
    // end would wait for the user. It is answered as Cancel.
    // (Known by its type's name: its header is GTK's Unix printing part, which nothing else here
    // uses.)
    const GType print_dialog = g_type_from_name("GtkPrintUnixDialog");
    GList* windows = print_dialog ? gtk_window_list_toplevels() : nullptr;
    for (GList* item = windows; item; item = item->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, print_dialog))
        gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CANCEL);
    g_list_free(windows);
  }

  Status run() override {
    auto core = self_.lock();
    AppHandle app(core);
    std::weak_ptr<GtkBackend> weak_core = core;
    auto fail = [&](Status status) {
      release();
      return status;
    };

    Builder::Parts& p = parts_;
    for (auto& plugin : p.plugins)
      if (auto s = plugin->initialize(app); !s) return fail(s);
    if (p.setup)
      if (auto s = p.setup(app); !s) return fail(s);
    // The tray comes after the set-up handler has made its windows: their pages load while the
    // tray registers on the session bus, and it is in place before the loop hands out any event.
    if (p.tray) {
      const RgbaImage* icon = context_.tray_icon ? &*context_.tray_icon : &context_.window_icon;
      auto tray = create_tray_icon(*p.tray, icon, context_.bundle_identifier,
                                   [app, weak_core, handler = p.tray_handler](const TrayEvent& e) {
                                     auto owner = weak_core.lock();
                                     if (handler && owner && !owner->exiting()) handler(app, e);
                                   });
      if (!tray) return fail(tray.error());
      set_tray(std::move(tray.value()));
    }

    if (!end_requested()) gtk_main();

    before_exit();
    for (auto& plugin : parts_.plugins) plugin->exit(app);
    std::fflush(nullptr);
    let_website_data_settle();
    if (relaunch_) start_again();
    // Worker tasks may still run; ending here spares them a teardown of what they use.
    _exit(exit_code_);
  }

 private:
  Builder::Parts parts_;
  const Context context_;
  std::shared_ptr<MainLoopGate> gate_;
  std::weak_ptr<GtkBackend> self_;
  std::shared_ptr<const BridgeHost> bridge_;
  WebContexts web_contexts_;
  std::unique_ptr<TrayIcon> tray_;
  bool software_rendering_ = false;
  // The program again, with the arguments it was started with, once this one has saved and
  // released everything: the new one reads the window state this one wrote.
  void start_again() {
    std::vector<std::string> argv = context_.arguments;
    if (argv.empty()) argv.push_back(context_.program_name);
    if (Status s = start_detached("/proc/self/exe", argv); !s) {
      std::fprintf(stderr, "Failed to relaunch: %s\n", s.error().message.c_str());
      exit_code_ = 1;
    }
  }

  bool quit_requested_ = false;
  bool relaunch_ = false;
  std::uint64_t popups_ = 0;
  int exit_code_ = 0;
  std::atomic<bool> exiting_ = false;

  mutable std::mutex windows_mutex_;
  std::vector<WindowPtr> windows_;

  mutable std::once_flag pool_once_;
  mutable std::unique_ptr<TaskPool> pool_;
};

// --- exit signals --------------------------------------------------------------------------------

constexpr int kExitSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Main thread only (GLib dispatches the signal sources there, from the main loop, which first runs
// once create_backend has made the application). The application that an exit signal ends, and
// whether one came already.
std::weak_ptr<GtkBackend> signalled_app;
bool exit_signalled = false;

void take_default_action(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

[[noreturn]] void end_by_signal(int signal_number) {
  take_default_action(signal_number);
  raise(signal_number);
  _exit(128 + signal_number);
}

gboolean on_exit_signal(gpointer data) {
  const int signal_number = GPOINTER_TO_INT(data);
  // Two signals dispatched together (say SIGTERM and SIGINT at once): the second means it.
  if (exit_signalled) end_by_signal(signal_number);
  exit_signalled = true;
  // From here on the kernel's default action ends the process at the next one, at once, even
  // while the main thread writes or waits.
  for (int s : kExitSignals) take_default_action(s);
  if (auto app = signalled_app.lock()) app->end_in_order(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void end_application(Backend& backend, int code, bool relaunch) {
  if (auto* gtk = dynamic_cast<GtkBackend*>(&backend)) gtk->end_in_order(code, relaunch);
}

void handle_exit_signals() {
  // libcurl is told not to use signals (worker threads), so it no longer ignores SIGPIPE around
  // its TLS writes; a peer that goes away mid-download must fail that download, not end us.
  std::signal(SIGPIPE, SIG_IGN);
  for (int s : kExitSignals) g_unix_signal_add(s, on_exit_signal, GINT_TO_POINTER(s));
  // The launcher blocked them before this program's libraries were loaded; from here on the
  // handler takes them, and one that came meanwhile at once.
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  for (int s : kExitSignals) sigaddset(&exit_signals, s);
  pthread_sigmask(SIG_UNBLOCK, &exit_signals, nullptr);
}

Result<std::shared_ptr<Backend>> create_backend(Builder::Parts parts, Context context) {
  // Without arguments GTK learns no program name; the desktop groups windows by their class, so
  // both are set to the names the desktop entry uses (StartupWMClass).
  if (!context.program_name.empty()) g_set_prgname(context.program_name.c_str());
  if (!context.window_class.empty()) gdk_set_program_class(context.window_class.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return Result<std::shared_ptr<Backend>>::fail("cannot open the display");

  auto core = std::make_shared<GtkBackend>(std::move(parts), std::move(context));
  core->set_self(core);
  core->set_software_rendering(software_rendering_only());
  AppHandle app(core);
  signalled_app = core;

  std::weak_ptr<GtkBackend> weak_core = core;
  auto plugin_command = [weak_core](std::string_view name, std::string_view command,
                                    PageCall call) {
    auto owner = weak_core.lock();
    if (!owner) return;
    for (auto& plugin : owner->parts().plugins)
      if (plugin->name() == name) return plugin->command(command, std::move(call));
    call.reject("plugin " + std::string(name) + " not found");
  };
  core->set_bridge(std::make_shared<const BridgeHost>(
      BridgeHost{app, random_key(), &core->context().settings, core->parts().page_command,
                 std::move(plugin_command)}));
  return std::shared_ptr<Backend>(core);
}

}  // namespace shell::gtk
