// Fakes at the shell boundary: a window that records what is done to it, and an application core
// holding such windows. Shared by the window state and tray tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.h"

namespace fakes {

// A window with settable state. Every operation that changes the window is logged in `calls`
// ("size 800x600", "position 10,20", "show", ...) and takes effect on the state; the operation
// named in `fail` (a method name, e.g. "set_inner_size" or "is_visible") reports an error instead.
class FakeWindow : public shell::Window {
 public:
  // The label is fixed at construction and returned by label().
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  // Physical inner size reported by inner_size(); set_inner_size logs its argument but leaves this
  // unchanged.
  shell::PhysicalSize inner{800, 600};
  shell::PhysicalPosition outer{10, 20};
  // Reported by current_monitor(); tests reset it to model a window on no monitor or change its
  // scale factor. Here and in `monitors` the fields are name, position, size and scale factor.
  std::optional<shell::Monitor> monitor = shell::Monitor{"A", {0, 0}, {1920, 1080}, 1.0};
  std::vector<shell::Monitor> monitors{shell::Monitor{"A", {0, 0}, {1920, 1080}, 1.0}};
  bool maximized = false;
  bool minimized = false;
  bool visible = false;
  bool decorated = true;
  bool fullscreen = false;
  // Name of the one method that fails; left empty, nothing fails, since no method has an empty
  // name.
  std::string fail;
  // Each successful changing call in order; queries, eval_script and failed calls add nothing.
  std::vector<std::string> calls;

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
    // std::to_string on a bool writes "1" or "0", so this logs "decorations 1" or "decorations 0".
    return act("set_decorations", "decorations " + std::to_string(on), [&] { decorated = on; });
  }
  shell::Status set_inner_size(shell::LogicalSize size) override {
    // The logical size goes through num, so 1000.0 logs as "1000" and 600.5 as "600.5".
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
  // Always succeeds, without logging and without checking `fail`.
  shell::Status eval_script(std::string) override { return {}; }

 private:
  // Drops trailing zeros and a trailing point from the six-decimal form: "700.000000" becomes
  // "700", "600.500000" becomes "600.5", "0.000000" becomes "0".
  static std::string num(double v) {
    std::string s = std::to_string(v);
    // std::to_string on a double always writes a point, so the zero stripping stops at the point
    // at the latest.
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
  }
  template <class T>
  shell::Result<T> query(const char* name, const T& value) const {
    // Only the value is withheld on failure; the message is the method name followed by " failed".
    if (fail == name) return shell::Result<T>::fail(std::string(name) + " failed");
    return value;
  }
  template <class F>
  shell::Status act(const char* name, std::string call, F effect) {
    // A failing call is neither logged nor applied, so `calls` lists only what took effect.
    if (fail == name) return shell::Status::fail(std::string(name) + " failed");
    calls.push_back(std::move(call));
    effect();
    return {};
  }

  std::string label_;
};

// What AppHandle::exit_process throws in tests, so a test can watch the process "end".
struct Exited {
  // The exit code passed to exit_process.
  int code;
};

// Backend whose windows are the FakeWindows added by label; every other service either runs work
// at once or reports failure.
class FakeCore : public shell::Backend {
 public:
  // The identifier names the folder that DataHome::state_file expects under the data home.
  FakeCore() { context_.bundle_identifier = "com.test.state"; }

  // std::less<> lets get_window look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_by_label;

  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(label);
    // Adding a label again replaces the earlier window under it.
    windows_by_label[label] = w;
    return w;
  }

  shell::WindowPtr get_window(std::string_view label) const override {
    auto it = windows_by_label.find(label);
    // An unknown label gives nullptr, not a failure.
    return it == windows_by_label.end() ? nullptr : it->second;
  }
  std::vector<shell::WindowPtr> windows() const override {
    std::vector<shell::WindowPtr> all;
    // In label order, as the map keeps its keys sorted.
    for (const auto& [label, w] : windows_by_label) all.push_back(w);
    return all;
  }
  // Posted work and tasks run at once, on the caller's thread.
  bool post(shell::Task work) const override {
    work();
    return true;
  }
  bool spawn(shell::Task task) const override {
    task();
    return true;
  }
  const shell::Context& context() const override { return context_; }
  shell::Status register_global_shortcut(std::string_view, std::function<void()>) override {
    return shell::Status::fail("no shortcuts here");
  }
  // Throwing instead of ending lets the test catch Exited and read the code.
  [[noreturn]] void exit_process(int code) override { throw Exited{code}; }
  shell::Status run() override { return shell::Status::fail("no event loop here"); }
  shell::Result<shell::WindowPtr> create_window(const shell::WindowOptions&) override {
    return shell::Result<shell::WindowPtr>::fail("no windows here");
  }

 private:
  shell::Context context_;
};

// A fresh folder used as $XDG_DATA_HOME for the length of a test.
class DataHome {
 public:
  DataHome() {
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of the string.
    std::string pattern = (std::filesystem::temp_directory_path() / "orsel-state-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    // The old value is kept so the destructor can restore it, or unset the variable if there was
    // none.
    const char* old = getenv("XDG_DATA_HOME");
    if (old) old_ = old;
    setenv("XDG_DATA_HOME", path_.c_str(), 1);
  }
  ~DataHome() {
    if (old_) {
      setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // Where the state of the FakeCore's application lives.
  std::filesystem::path state_file() const { return path_ / "com.test.state" / ".window-state"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a file that cannot be opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  // Creates missing parent folders, then replaces any existing file's contents.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace fakes
