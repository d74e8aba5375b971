// The application: GTK's main loop, the window registry, plugins, tray, global shortcuts and the
// worker pool.
#include <gtk/gtk.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell/gtk/address.h"
#include "shell/gtk/backend.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/shortcuts.h"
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
        web_contexts_(context_.assets) {}

  void set_self(std::weak_ptr<GtkBackend> self) { self_ = std::move(self); }
  void set_bridge(std::shared_ptr<const BridgeHost> bridge) { bridge_ = std::move(bridge); }
  Builder::Parts& parts() { return parts_; }
  MainLoopGate& gate() { return *gate_; }
  void set_tray(std::unique_ptr<TrayIcon> tray) { tray_ = std::move(tray); }

  // Breaks the cycle through the bridge's handle when run returns without running the loop.
  void release() { bridge_.reset(); }

  // True when the loop should not start: the last window went before it ran.
  bool no_window_left() const { return quit_requested_; }
  // From the loop's end on, nothing is handed to the application any more.
  bool exiting() const { return exiting_; }

  void before_exit() {
    exiting_ = true;
    gate_->close();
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

    WindowDeps deps;
    deps.gate = gate_;
    deps.host = std::static_pointer_cast<WindowHost>(self_.lock());
    deps.bridge = bridge_;
    deps.context = &context_;
    deps.web_context = web_contexts_.get(options.data_directory);
    deps.software_rendering = software_rendering_;
    auto window = create_web_window(options, address.value(), deps);
    if (!window) return window;
    {
      std::lock_guard lock(windows_mutex_);
      windows_.push_back(window.value());
    }
    for (auto& plugin : parts_.plugins) plugin->window_created(window.value());
    return window;
  }

  // --- WindowHost ---------------------------------------------------------------------------

  void dispatch_window_event(const WindowEvent& event) override {
    // Windows closed on the way out are no events: the application has had its last word.
    if (exiting_) return;
    for (auto& plugin : parts_.plugins) plugin->window_event(event);
    for (auto& handler : parts_.window_event_handlers) handler(event);
  }

  void window_destroyed(const WindowPtr& window) override {
    bool last = false;
    {
      std::lock_guard lock(windows_mutex_);
      std::erase(windows_, window);
      last = windows_.empty();
    }
    if (exiting_) return;
    WindowEvent event;
    event.window = window;
    event.kind = WindowEventKind::Destroyed;
    dispatch_window_event(event);
    if (last) {
      quit_requested_ = true;
      if (gtk_main_level() > 0) gtk_main_quit();
    }
  }

  void set_software_rendering(bool on) { software_rendering_ = on; }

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

    if (!no_window_left()) gtk_main();

    before_exit();
    for (auto& plugin : parts_.plugins) plugin->exit(app);
    std::fflush(nullptr);
    let_website_data_settle();
    // Worker tasks may still run; ending here spares them a teardown of what they use.
    _exit(0);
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
  bool quit_requested_ = false;
  std::atomic<bool> exiting_ = false;

  mutable std::mutex windows_mutex_;
  std::vector<WindowPtr> windows_;

  mutable std::once_flag pool_once_;
  mutable std::unique_ptr<TaskPool> pool_;
};

}  // namespace

Result<std::shared_ptr<Backend>> create_backend(Builder::Parts parts, Context context) {
  if (!gtk_init_check(nullptr, nullptr))
    return Result<std::shared_ptr<Backend>>::fail("cannot open the display");

  auto core = std::make_shared<GtkBackend>(std::move(parts), std::move(context));
  core->set_self(core);
  core->set_software_rendering(software_rendering_only());
  AppHandle app(core);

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
