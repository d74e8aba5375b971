// Stand-ins at the shell boundary: an application core whose main window records the scripts it
// is asked to evaluate, and whose tasks run on a real worker pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/backend.h"
#include "shell/task_pool.h"

namespace testing_support {

// Only label and eval_script work; every other window operation returns the same error, so code
// under test that needs geometry or visibility takes its failure path.
class FakeWindow : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  // Evaluations after the first `n` fail, as when the event loop has ended.
  void fail_evaluations_after(int n) {
    // The one mutex guards both scripts_ and fail_after_, so a limit set by the test is seen by
    // evaluations running on worker threads.
    std::lock_guard lock(mutex_);
    fail_after_ = n;
  }
  // Every evaluation asked for, also the refused ones.
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  // Waits (at most a minute, so that a fault cannot hang the run) for `n` evaluations.
  bool wait_for_scripts(size_t n) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked again after every wake-up, and false comes back only when the
    // minute runs out with fewer than n scripts recorded.
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return scripts_.size() >= n; });
  }

  const std::string& label() const override { return label_; }
  shell::Status eval_script(std::string script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
    changed_.notify_all();
    // A fail_after_ of -1 means no limit; with a limit of 2 the third script is still recorded,
    // because 3 > 2, and then refused.
    if (fail_after_ >= 0 && static_cast<int>(scripts_.size()) > fail_after_)
      return shell::Status::fail("the event loop has ended");
    return {};
  }

  shell::Result<shell::PhysicalSize> inner_size() const override { return no(); }
  shell::Result<shell::PhysicalPosition> outer_position() const override { return no(); }
  shell::Result<std::optional<shell::Monitor>> current_monitor() const override { return no(); }
  shell::Result<std::vector<shell::Monitor>> available_monitors() const override { return no(); }
  shell::Result<bool> is_maximized() const override { return no(); }
  shell::Result<bool> is_minimized() const override { return no(); }
  shell::Result<bool> is_visible() const override { return no(); }
  shell::Result<bool> is_decorated() const override { return no(); }
  shell::Result<bool> is_fullscreen() const override { return no(); }
  shell::Status set_decorations(bool) override { return no(); }
  shell::Status set_inner_size(shell::LogicalSize) override { return no(); }
  shell::Status set_outer_position(shell::PhysicalPosition) override { return no(); }
  shell::Status maximize() override { return no(); }
  shell::Status minimize() override { return no(); }
  shell::Status set_fullscreen(bool) override { return no(); }
  shell::Status show() override { return no(); }
  shell::Status hide() override { return no(); }
  shell::Status set_focus() override { return no(); }
  shell::Status close() override { return no(); }

 private:
  // Relies on shell::Error converting into each Result type and into Status, which lets one helper
  // serve every refused operation.
  static shell::Error no() { return shell::Error{"not available in this test"}; }

  std::string label_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> scripts_;
  int fail_after_ = -1;
};

// A backend whose only working parts are the window table and spawn, which hands tasks to a real
// pool; post always fails and there is no event loop.
class FakeCore : public shell::Backend {
 public:
  // `pool` must outlive every task handed to it.
  explicit FakeCore(shell::TaskPool& pool) : pool_(pool) {}

  void add_window(shell::WindowPtr window) {
    std::lock_guard lock(mutex_);
    // A window whose label is already present replaces the earlier one.
    windows_[window->label()] = std::move(window);
  }

  shell::WindowPtr get_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    // An unknown label gives nullptr rather than an error.
    return it == windows_.end() ? nullptr : it->second;
  }
  std::vector<shell::WindowPtr> windows() const override {
    std::lock_guard lock(mutex_);
    std::vector<shell::WindowPtr> all;
    // Windows come back in label order, because std::map keeps its keys sorted.
    for (const auto& [label, w] : windows_) all.push_back(w);
    return all;
  }
  // post returns false, as it does after the event loop has ended, so anything that needs the main
  // thread is refused.
  bool post(shell::Task) const override { return false; }
  bool spawn(shell::Task task) const override { return pool_.spawn(std::move(task)); }
  const shell::Context& context() const override { return context_; }
  shell::Status register_global_shortcut(std::string_view, std::function<void()>) override {
    return shell::Status::fail("not available in this test");
  }
  // abort ends the whole test run, so no test here may reach exit_process.
  [[noreturn]] void exit_process(int) override { std::abort(); }
  shell::Status run() override { return shell::Status::fail("no event loop here"); }
  shell::Result<shell::WindowPtr> create_window(const shell::WindowOptions&) override {
    return shell::Error{"not available in this test"};
  }

 private:
  // A reference to the pool, so the pool must outlive this FakeCore as well as its tasks.
  shell::TaskPool& pool_;
  mutable std::mutex mutex_;
  std::map<std::string, shell::WindowPtr> windows_;
  shell::Context context_;
};

}  // namespace testing_support
