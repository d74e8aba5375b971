// The seam between the shell and a platform backend: what a backend implements (windows with
// their web views, the tray, global shortcuts, the main loop, the worker pool) and the factories
// of the backends there are. AppHandle and WindowBuilder reach the backend only through this
// interface, and tests put a fake behind it. Like every public header of the shell it speaks only
// the shell's own types.
//
// Threads: the backend's main thread is the one that runs its loop. Each function below states
// from which threads it may be called.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/shell.h"

namespace shell {

class Backend {
 public:
  virtual ~Backend() = default;

  // Any thread.
  virtual WindowPtr get_window(std::string_view label) const = 0;
  // Any thread.
  virtual std::vector<WindowPtr> windows() const = 0;
  // Any thread. Queues work for the main thread; false (and the work dropped) once the loop no
  // longer takes work.
  virtual bool post(Task work) const = 0;
  // Any thread. False once the worker pool is shut down.
  virtual bool spawn(Task task) const = 0;
  // Any thread; never changes.
  virtual const Context& context() const = 0;
  // Main thread. Creates the window and its web view and registers it by label.
  virtual Result<WindowPtr> create_window(const WindowOptions& options) = 0;
  // Main thread. The handler runs on the main thread.
  virtual Status register_global_shortcut(std::string_view accelerator,
                                          std::function<void()> handler) = 0;
  // Any thread.
  [[noreturn]] virtual void exit_process(int code) = 0;
  // Main thread. Initializes the plugins, runs the set-up handler, puts up the tray and runs the
  // loop; when the loop ends (the last window gone, or an exit signal), plugins see exit and the
  // process ends with exit code 0. Returns only when the application cannot be built.
  virtual Status run() = 0;

  // Any thread. Per-application state that plugins keep (for instance the window state table).
  std::shared_ptr<void> find_state(std::type_index type) const;
  void put_state(std::type_index type, std::shared_ptr<void> value);
  // The value kept for the type, else what `make` gives (kept unless null); one value even when
  // threads ask at once.
  std::shared_ptr<void> find_or_put_state(std::type_index type,
                                          const std::function<std::shared_ptr<void>()>& make);

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

namespace gtk {
// Main thread (it becomes the loop's thread). The GTK 3 + WebKitGTK backend for an application
// made of these parts; fails when no display can be opened.
Result<std::shared_ptr<Backend>> create_backend(Builder::Parts parts, Context context);
// Main thread, before any backend exists: see shell::handle_exit_signals.
void handle_exit_signals();
}  // namespace gtk

}  // namespace shell
