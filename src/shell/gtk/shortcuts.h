// Global shortcuts: who holds which key combination for the run, the application (its activation
// shortcut) or the page of one window, on top of the system's key grab. Internal to the GTK
// backend.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"
#include "shell/backend.h"

namespace shell::gtk {

// The system's key grab, by GTK accelerator name ("<Ctrl><Alt>k"). One grab per combination.
class KeyGrabber {
 public:
  virtual ~KeyGrabber() = default;
  // Fails when the combination is taken by another program or cannot be grabbed.
  virtual Status grab(const std::string& accelerator, std::function<void()> fired) = 0;
  virtual void release(const std::string& accelerator) = 0;
};

// X11 key grabs through libkeybinder. Main thread only.
std::unique_ptr<KeyGrabber> make_keybinder_grabber();

// Main thread only. Shortcut texts use the activation shortcut's syntax (accelerator.h); two
// texts that name the same combination ("Ctrl+Alt+K", "alt+ctrl+k") are one shortcut.
//
// A page hears of its presses by asking for the next one (next()), one question at a time: the
// press goes to the page that holds the shortcut and to no one else, and nothing is evaluated in
// the page on the host's behalf.
class GlobalShortcuts {
 public:
  // Gets the accelerator name of the next press, or none when the page holds no shortcut any more.
  using PressAnswer = std::function<void(std::optional<std::string>)>;

  explicit GlobalShortcuts(std::unique_ptr<KeyGrabber> grabber);
  ~GlobalShortcuts();

  // The application's own, for the whole run.
  Status register_for_app(std::string_view text, std::function<void()> fired);

  // Registers every text for the page of the window labelled `window`, or none of them when one
  // fails. Gives the accelerator names, in the order of `texts`. A combination the application
  // or a page already holds, or one another program has grabbed, fails with a clear text.
  Result<std::vector<std::string>> register_for_page(const std::string& window,
                                                     const std::vector<std::string>& texts);
  // Releases the combination when that window's page holds it; gives its accelerator name.
  Result<std::string> unregister(const std::string& window, std::string_view text);
  // Releases whatever that window's page holds: on request, and when the page goes away. Presses
  // not yet asked for are dropped, and a waiting question is answered with none.
  void unregister_all(const std::string& window);
  // Whether the application or any page holds the combination.
  Result<bool> is_registered(std::string_view text) const;

  // Answers with the window's next press: at once when one is queued or the page holds no
  // shortcut, else when it comes. A question asked again replaces the one before, which gets none.
  void next_press(const std::string& window, PressAnswer answer);

  // Presses kept per window while its page has not asked yet; later ones are dropped.
  static constexpr std::size_t kMaxQueuedPresses = 64;

 private:
  struct Holder {
    std::string window;  // empty: the application
    std::string text;    // as it was registered
  };
  struct Presses {
    std::deque<std::string> queued;
    PressAnswer waiting;
  };
  void pressed(const std::string& window, const std::string& accelerator);
  bool holds_any(const std::string& window) const;
  void release_if_idle(const std::string& window);

  std::unique_ptr<KeyGrabber> grabber_;
  std::map<std::string, Holder> held_;      // by accelerator name
  std::map<std::string, Presses> presses_;  // by window label
};

// The run's global shortcuts, kept with the application's state and made on first use. Main
// thread only.
GlobalShortcuts& global_shortcuts(Backend& backend);

}  // namespace shell::gtk
