// The tests' backend: windows that record what is done to them, behind the same seam as the GTK
// backend and under the same threading rules. The thread that makes the backend is its main
// thread. Posted work waits in a queue until the test runs the loop on that thread
// (run_posted, run_until, settle); spawned tasks run on threads of their own. A window call that
// the shell allows only on the main thread fails the test when it comes from another thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"

namespace fakes {

// The main loop's state, shared by the backend and its windows.
class Loop {
 public:
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  // Records a test failure when the caller is not on the main thread.
  void expect_main_thread(const char* call) const {
    if (!on_main_thread()) ADD_FAILURE() << call << " called off the main thread";
  }

  bool post(shell::Task work) {
    {
      std::lock_guard lock(mutex_);
      if (!open_) return false;
      posted_.push_back(std::move(work));
    }
    changed_.notify_all();
    return true;
  }
  // The loop has ended: posts fail from now on and queued work is dropped.
  void close() {
    std::deque<shell::Task> dropped;
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      dropped.swap(posted_);
    }
    changed_.notify_all();
  }
  bool open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  void task_started() {
    std::lock_guard lock(mutex_);
    ++running_tasks_;
  }
  void task_ended() {
    {
      std::lock_guard lock(mutex_);
      --running_tasks_;
    }
    changed_.notify_all();
  }

  // Main thread. Runs posted work, also work posted meanwhile, until `done` holds; waits for
  // posts in between. Gives up after a minute so that a fault fails the test instead of hanging
  // the run; false then.
  bool run_until(const std::function<bool()>& done) {
    expect_main_thread("run_until");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      run_posted();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      // `done` may also turn true without a post (a worker's own result), so look again soon.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return !posted_.empty(); });
    }
  }
  // Main thread. Runs what is queued now and what that work posts; the number of works run.
  int run_posted() {
    expect_main_thread("run_posted");
    int ran = 0;
    for (;;) {
      shell::Task work;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return ran;
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
      ++ran;
    }
  }
  // Main thread. Runs posted work until no task runs and nothing is queued.
  bool settle() {
    return run_until([this] {
      std::lock_guard lock(mutex_);
      return running_tasks_ == 0 && posted_.empty();
    });
  }

 private:
  const std::thread::id main_thread_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<shell::Task> posted_;
  bool open_ = true;
  int running_tasks_ = 0;
};

// A window with settable state. Every operation that changes the window is logged in `calls`
// ("size 800x600", "position 10,20", "show", ...) and takes effect on the state; the operation
// named in `fail` (a method name, e.g. "set_inner_size" or "is_visible") reports an error
// instead. Scripts are recorded from any thread.
class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label, std::shared_ptr<Loop> loop = std::make_shared<Loop>())
      : label_(std::move(label)), loop_(std::move(loop)) {}

  shell::PhysicalSize inner{800, 600};
  shell::PhysicalPosition outer{10, 20};
  std::optional<shell::Monitor> monitor = shell::Monitor{"A", {0, 0}, {1920, 1080}, 1.0};
  std::vector<shell::Monitor> monitors{shell::Monitor{"A", {0, 0}, {1920, 1080}, 1.0}};
  bool maximized = false;
  bool minimized = false;
  bool visible = false;
  bool decorated = true;
  bool fullscreen = false;
  std::string fail;
  std::vector<std::string> calls;
  // What the web view holds; cookies_for() gives those whose domain is the address's host.
  std::vector<shell::Cookie> cookies;

  // The window joins a backend's loop (before any other thread sees it).
  void attach(std::shared_ptr<Loop> loop) { loop_ = std::move(loop); }

  // Evaluations after the first `n` fail, as when the event loop has ended.
  void fail_evaluations_after(int n) {
    std::lock_guard lock(scripts_mutex_);
    fail_after_ = n;
  }
  // Every evaluation asked for, also the refused ones.
  std::vector<std::string> scripts() const {
    std::lock_guard lock(scripts_mutex_);
    return scripts_;
  }
  // Waits (at most a minute, so that a fault cannot hang the run) for `n` evaluations.
  bool wait_for_scripts(size_t n) const {
    std::unique_lock lock(scripts_mutex_);
    return scripts_changed_.wait_for(lock, std::chrono::minutes(1),
                                     [&] { return scripts_.size() >= n; });
  }

  const std::string& label() const override { return label_; }

  shell::Result<shell::PhysicalSize> inner_size() const override {
    return query("inner_size", inner);
  }
  shell::Result<shell::PhysicalPosition> outer_position() const override {
    return query("outer_position", outer);
  }
  shell::Result<std::optional<shell::Monitor>> current_monitor() const override {
    return query("current_monitor", monitor);
  }
  shell::Result<std::vector<shell::Monitor>> available_monitors() const override {
    return query("available_monitors", monitors);
  }
  shell::Result<bool> is_maximized() const override { return query("is_maximized", maximized); }
  shell::Result<bool> is_minimized() const override { return query("is_minimized", minimized); }
  shell::Result<bool> is_visible() const override { return query("is_visible", visible); }
  shell::Result<bool> is_decorated() const override { return query("is_decorated", decorated); }
  shell::Result<bool> is_fullscreen() const override { return query("is_fullscreen", fullscreen); }

  shell::Status set_decorations(bool on) override {
    return act("set_decorations", "decorations " + std::to_string(on), [&] { decorated = on; });
  }
  shell::Status set_inner_size(shell::LogicalSize size) override {
    return act("set_inner_size", "size " + num(size.width) + "x" + num(size.height), [] {});
  }
  shell::Status set_outer_position(shell::PhysicalPosition p) override {
    return act("set_outer_position", "position " + std::to_string(p.x) + "," + std::to_string(p.y),
               [&] { outer = p; });
  }
  shell::Status maximize() override {
    return act("maximize", "maximize", [&] { maximized = true; });
  }
  shell::Status minimize() override {
    return act("minimize", "minimize", [&] { minimized = true; });
  }
  shell::Status set_fullscreen(bool on) override {
    return act("set_fullscreen", "fullscreen " + std::to_string(on), [&] { fullscreen = on; });
  }
  // Like the real thing: a minimized window stays minimized.
  shell::Status show() override {
    return act("show", "show", [&] { visible = true; });
  }
  shell::Status hide() override {
    return act("hide", "hide", [&] { visible = false; });
  }
  shell::Status set_focus() override {
    return act("set_focus", "focus", [] {});
  }
  shell::Status close() override {
    return act("close", "close", [] {});
  }
  // Any thread, like the real one: from a worker it fails only once the loop has ended.
  shell::Status eval_script(std::string script) override {
    const bool loop_gone = !loop_->on_main_thread() && !loop_->open();
    std::lock_guard lock(scripts_mutex_);
    scripts_.push_back(std::move(script));
    scripts_changed_.notify_all();
    if (loop_gone) return shell::Status::fail("the event loop has ended");
    if (fail_after_ >= 0 && static_cast<int>(scripts_.size()) > fail_after_)
      return shell::Status::fail("the event loop has ended");
    return {};
  }
  // Answers on the main thread, like the real one: asked from another thread, through the loop.
  void cookies_for(std::string url, shell::CookiesDone done) override {
    if (!loop_->on_main_thread()) {
      auto pending = std::make_shared<shell::CookiesDone>(std::move(done));
      if (!loop_->post([this, url, pending] { cookies_for(url, std::move(*pending)); }))
        (*pending)(shell::Error{"the event loop has ended"});
      return;
    }
    const size_t host_start = url.find("://") + 3;
    const std::string host =
        url.substr(host_start, url.find_first_of(":/", host_start) - host_start);
    std::vector<shell::Cookie> matching;
    for (const auto& c : cookies)
      if (c.domain == host || c.domain == "." + host) matching.push_back(c);
    done(std::move(matching));
  }

 private:
  static std::string num(double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  }
  template <class T>
  shell::Result<T> query(const char* name, const T& value) const {
    loop_->expect_main_thread(name);
    if (fail == name) return shell::Result<T>::fail(std::string(name) + " failed");
    return value;
  }
  template <class F>
  shell::Status act(const char* name, std::string call, F effect) {
    loop_->expect_main_thread(name);
    if (fail == name) return shell::Status::fail(std::string(name) + " failed");
    calls.push_back(std::move(call));
    effect();
    return {};
  }

  std::string label_;
  std::shared_ptr<Loop> loop_;
  mutable std::mutex scripts_mutex_;
  mutable std::condition_variable scripts_changed_;
  std::vector<std::string> scripts_;
  int fail_after_ = -1;
};

// What AppHandle::exit_process throws in tests, so a test can watch the process "end".
struct Exited {
  int code;
};

class FakeBackend : public shell::Backend {
 public:
  FakeBackend() { ctx.bundle_identifier = "com.test.state"; }

  shell::Context ctx;
  // The options of the last window create_window made, and the error it gives instead.
  std::optional<shell::WindowOptions> created;
  std::string create_error;
  std::string fail_on_new_window;  // the operation a created window refuses
  // Registered shortcuts, the last handler, and the error registering gives instead.
  std::vector<std::string> shortcuts;
  std::function<void()> shortcut_handler;
  std::string shortcut_error;
  // Spawned tasks wait until run_held_tasks instead of starting at once.
  bool hold_tasks = false;

  Loop& loop() { return *loop_; }

  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    return add_window(std::make_shared<FakeWindow>(label));
  }
  template <class W>
  std::shared_ptr<W> add_window(std::shared_ptr<W> window) {
    window->attach(loop_);
    std::lock_guard lock(mutex_);
    windows_[window->label()] = window;
    return window;
  }
  void remove_windows() {
    std::lock_guard lock(mutex_);
    windows_.clear();
  }
  std::shared_ptr<FakeWindow> window(const std::string& label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }

  int spawned() const {
    std::lock_guard lock(mutex_);
    return spawned_;
  }
  // Runs the held tasks on one worker thread and returns that thread's id.
  std::thread::id run_held_tasks() {
    std::vector<shell::Task> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(held_);
    }
    std::thread::id id;
    std::thread worker([&] {
      id = std::this_thread::get_id();
      for (auto& task : tasks) task();
    });
    worker.join();
    return id;
  }

  shell::WindowPtr get_window(std::string_view label) const override {
    return window(std::string(label));
  }
  std::vector<shell::WindowPtr> windows() const override {
    std::lock_guard lock(mutex_);
    std::vector<shell::WindowPtr> all;
    for (const auto& [label, w] : windows_) all.push_back(w);
    return all;
  }
  bool post(shell::Task work) const override { return loop_->post(std::move(work)); }
  // Each task on a thread of its own; the loop knows while it runs, so settle() waits for it.
  bool spawn(shell::Task task) const override {
    std::lock_guard lock(mutex_);
    ++spawned_;
    if (hold_tasks) {
      held_.push_back(std::move(task));
      return true;
    }
    loop_->task_started();
    std::thread([loop = loop_, task = std::move(task)]() mutable {
      task();
      task = nullptr;  // what the task holds goes before the loop hears it ended
      loop->task_ended();
    }).detach();
    return true;
  }
  const shell::Context& context() const override { return ctx; }
  shell::Result<shell::WindowPtr> create_window(const shell::WindowOptions& options) override {
    loop_->expect_main_thread("create_window");
    if (!create_error.empty()) return shell::Error{create_error};
    created = options;
    auto w = add_window(options.label);
    w->fail = fail_on_new_window;
    return shell::WindowPtr(w);
  }
  shell::Status register_global_shortcut(std::string_view accelerator,
                                         std::function<void()> handler) override {
    loop_->expect_main_thread("register_global_shortcut");
    if (!shortcut_error.empty()) return shell::Status::fail(shortcut_error);
    shortcuts.emplace_back(accelerator);
    shortcut_handler = std::move(handler);
    return {};
  }
  [[noreturn]] void exit_process(int code) override { throw Exited{code}; }
  shell::Status run() override { return shell::Status::fail("the test runs the loop"); }

 private:
  std::shared_ptr<Loop> loop_ = std::make_shared<Loop>();
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  mutable int spawned_ = 0;
  mutable std::vector<shell::Task> held_;
};

}  // namespace fakes
