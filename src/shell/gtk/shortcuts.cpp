/*
 * Global key combinations, grabbed for the whole display and owned either by the application or by
 * a window's page. GlobalShortcuts keys held_ by GTK accelerator name; each entry records the
 * owning window, which is empty for the application's shortcut, and the text as the caller gave
 * it. Each grab goes through a KeyGrabber, here one backed by keybinder. A press is routed by
 * pressed() into the owning window's entry in presses_, and next_press hands presses out one at a
 * time. global_shortcuts keeps one instance per backend.
 */
#include "shell/gtk/shortcuts.h"

#include <keybinder.h>

#include <utility>

#include "shell/api/accelerator.h"

namespace shell::gtk {
namespace {

class KeybinderGrabber final : public KeyGrabber {
 public:
  // Keybinder is set up on the first grab only, and that setup happens once per grabber.
  Status grab(const std::string& accelerator, std::function<void()> fired) override {
    if (!ready_) {
      keybinder_init();
      // Compare the key and the modifiers as pressed: the translated mode reads Shift+K as "K"
      // with Shift used up, so no combination with Shift would ever match.
      keybinder_set_use_cooked_accelerators(FALSE);
      ready_ = true;
    }
    if (!keybinder_supported())
      return Status::fail("global shortcuts are not supported on this display");
    using Fired = std::function<void()>;
    // Keybinder keeps the heap copy of `fired` and calls it through the plain function on each
    // press. The deleter frees it when the binding goes.
    if (!keybinder_bind_full(
            accelerator.c_str(), [](const char*, void* data) { (*static_cast<Fired*>(data))(); },
            new Fired(std::move(fired)), [](gpointer data) { delete static_cast<Fired*>(data); }))
      return Status::fail("the key combination is taken or cannot be grabbed");
    return {};
  }

  void release(const std::string& accelerator) override {
    // Removes every binding of this accelerator, whatever callback it had.
    keybinder_unbind_all(accelerator.c_str());
  }

 private:
  bool ready_ = false;
};

}  // namespace

std::unique_ptr<KeyGrabber> make_keybinder_grabber() {
  return std::make_unique<KeybinderGrabber>();
}

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<KeyGrabber> grabber)
    : grabber_(std::move(grabber)) {}

GlobalShortcuts::~GlobalShortcuts() = default;

// A duplicate is refused before any grab, so the first holder keeps its callback. If the grab
// fails, nothing is recorded.
Status GlobalShortcuts::register_for_app(std::string_view text, std::function<void()> fired) {
  auto accelerator = to_gtk_accelerator(text);
  if (!accelerator) return accelerator.error();
  const std::string& name = accelerator.value();
  if (held_.contains(name))
    return Status::fail("cannot register shortcut " + std::string(text) + ": it is registered");
  if (auto grabbed = grabber_->grab(name, std::move(fired)); !grabbed)
    return Status::fail("cannot register shortcut " + std::string(text) + ": " +
                        grabbed.error().message);
  held_[name] = Holder{{}, std::string(text)};
  return {};
}

// All or nothing. For example, with {"A", "B"} where another window holds B, A is grabbed first,
// then B is refused, and undo releases A again.
Result<std::vector<std::string>> GlobalShortcuts::register_for_page(
    const std::string& window, const std::vector<std::string>& texts) {
  using Names = Result<std::vector<std::string>>;
  std::vector<std::string> names;
  // Nothing is kept of a call that fails part way.
  auto undo = [&](std::string why) {
    for (const std::string& name : names) {
      grabber_->release(name);
      held_.erase(name);
    }
    return Names::fail(std::move(why));
  };
  for (const std::string& text : texts) {
    auto accelerator = to_gtk_accelerator(text);
    if (!accelerator) return undo(accelerator.error().message);
    const std::string refused = "cannot register shortcut " + text + ": ";
    const std::string& name = accelerator.value();
    // Any holder refuses, the same window included. The reason says which holder it is.
    if (const auto held = held_.find(name); held != held_.end()) {
      if (held->second.window.empty())
        return undo(refused + "it is the application's activation shortcut");
      return undo(refused + (held->second.window == window
                                 ? "it is registered already"
                                 : "the page of window " + held->second.window + " holds it"));
    }
    // The press goes to this window's queue under the GTK name, not the page's text.
    if (auto grabbed = grabber_->grab(name, [this, window, name] { pressed(window, name); });
        !grabbed)
      return undo(refused + grabbed.error().message);
    held_[name] = Holder{window, text};
    names.push_back(name);
  }
  return names;
}

Result<std::string> GlobalShortcuts::unregister(const std::string& window, std::string_view text) {
  auto accelerator = to_gtk_accelerator(text);
  if (!accelerator) return accelerator.error();
  const auto held = held_.find(accelerator.value());
  // Only the owning window can drop a shortcut, and an empty window never matches, so the
  // application's shortcut cannot be removed here. Unknown or foreign text is no error: the name
  // is still returned.
  if (held != held_.end() && held->second.window == window && !window.empty()) {
    grabber_->release(held->first);
    held_.erase(held);
    release_if_idle(window);
  }
  return accelerator;
}

void GlobalShortcuts::unregister_all(const std::string& window) {
  // An empty name would match the application's shortcut, so it is skipped.
  if (window.empty()) return;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.window == window) {
      grabber_->release(it->first);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  release_if_idle(window);
}

// True for any holder, the application or any window.
Result<bool> GlobalShortcuts::is_registered(std::string_view text) const {
  auto accelerator = to_gtk_accelerator(text);
  if (!accelerator) return accelerator.error();
  return held_.contains(accelerator.value());
}

// A window that holds nothing gets no press at once. Queued presses come out first, oldest first.
// Otherwise `answer` waits, and a waiter from before is told no press, so at most one waits per
// window.
void GlobalShortcuts::next_press(const std::string& window, PressAnswer answer) {
  if (!holds_any(window)) return answer(std::nullopt);
  Presses& presses = presses_[window];
  if (!presses.queued.empty()) {
    std::string accelerator = std::move(presses.queued.front());
    presses.queued.pop_front();
    return answer(std::move(accelerator));
  }
  if (auto before = std::exchange(presses.waiting, std::move(answer))) before(std::nullopt);
}

void GlobalShortcuts::pressed(const std::string& window, const std::string& accelerator) {
  // operator[] makes the window's entry on its first press.
  Presses& presses = presses_[window];
  if (auto waiting = std::exchange(presses.waiting, nullptr)) return waiting(accelerator);
  // Presses beyond kMaxQueuedPresses are dropped while no one asks.
  if (presses.queued.size() < kMaxQueuedPresses) presses.queued.push_back(accelerator);
}

bool GlobalShortcuts::holds_any(const std::string& window) const {
  for (const auto& [name, holder] : held_)
    if (holder.window == window) return true;
  return false;
}

// Once a window holds no shortcut, its queue is dropped and its waiter is told no press.
void GlobalShortcuts::release_if_idle(const std::string& window) {
  if (holds_any(window)) return;
  const auto found = presses_.find(window);
  if (found == presses_.end()) return;
  // Moved out before the erase, and called after it, so a call back into this object from the
  // answer finds the entry already gone.
  PressAnswer waiting = std::move(found->second.waiting);
  presses_.erase(found);
  if (waiting) waiting(std::nullopt);
}

GlobalShortcuts& global_shortcuts(Backend& backend) {
  // Made once per backend, keyed by the type; later calls get the same instance.
  auto held = backend.find_or_put_state(typeid(GlobalShortcuts), [] {
    return std::make_shared<GlobalShortcuts>(make_keybinder_grabber());
  });
  return *static_cast<GlobalShortcuts*>(held.get());
}

}  // namespace shell::gtk
