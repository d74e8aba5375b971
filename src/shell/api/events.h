// Events between the host and the pages: which page listens to which name, and the events waiting
// for each page until it asks for them. No GTK here; the page API's event module (src/shell/gtk)
// is the glue that feeds it.
//
// A page hears of its events the way it hears of its global shortcut presses: it keeps one call
// open ("event|next"), which the host answers with everything queued for it. Nothing is evaluated
// in the page on the host's behalf, so the page's access check covers delivery as it covers every
// other call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace shell {

// Names the shell gives its own events (window events). A page listens to them but never emits one.
inline constexpr std::string_view kShellEventPrefix = "orsel://";
inline constexpr std::size_t kMaxEventNameBytes = 128;
// One event's payload as JSON text; a larger one is refused.
inline constexpr std::size_t kMaxEventPayloadBytes = std::size_t{1} << 20;

// Fails with a clear text unless `name` is 1 to kMaxEventNameBytes characters, each an ASCII
// letter or digit or one of "-", "/", ":", "_", ".".
Status check_event_name(std::string_view name);

// One event on its way to pages.
struct Event {
  std::string name;
  // The window it comes from (the emitting page's, or the one a window event concerns); none when
  // the host itself emits it.
  std::optional<std::string> window_label;
  nlohmann::json payload;
};

// Any thread: every call takes the hub's lock, and answers run after it is let go. Pages are named
// by their window's label: a window shows one document at a time, and whoever notices that the
// document went away (navigation, reload, the web process gone, the window closed) calls
// drop_page.
class EventHub {
 public:
  // Gets {"events": [{"event", "windowLabel", "payload"}, ...], "dropped": n}, or null once the
  // page listens to nothing. `dropped` counts the events let go since the last answer because the
  // queue was full.
  using Answer = std::function<void(nlohmann::json)>;

  // Per page: a full queue lets its oldest event go to make room, so a page that falls behind
  // still hears the latest state (the last size of a window being resized).
  static constexpr std::size_t kMaxQueuedEvents = 512;
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{8} << 20;
  // Distinct names one page listens to.
  static constexpr std::size_t kMaxNamesPerPage = 1024;

  // Counted: every listen is undone by one unlisten, in whatever order the two arrive. The page
  // hears events of a name while more listens than unlistens of it have arrived. Fails when the
  // name is bad or the page listens to too many names.
  Status listen(const std::string& page, std::string_view name);
  void unlisten(const std::string& page, std::string_view name);

  // Answers with what is queued for the page at once when there is any or the page listens to
  // nothing, else when the next event comes. A question asked again replaces the one before,
  // which gets null.
  void next(const std::string& page, Answer answer);

  // Queues the event for `page` when it listens to the event's name; else nothing is kept.
  void deliver(const std::string& page, const Event& event);
  // The same for every page.
  void deliver_to_all(const Event& event);

  // The page went away: its listening, its queue and its waiting question go (the question is
  // answered with null).
  void drop_page(const std::string& page);

  // What the hub keeps for a page: queued events and their bytes. For tests and diagnostics.
  struct Held {
    std::size_t events = 0;
    std::size_t bytes = 0;
    std::size_t names = 0;
    bool known = false;
  };
  Held held(const std::string& page) const;

 private:
  struct Queued {
    std::string name;
    std::optional<std::string> window_label;
    std::shared_ptr<const nlohmann::json> payload;
    std::size_t bytes = 0;
  };
  struct Page {
    std::map<std::string, int64_t, std::less<>> listening;  // name -> listens minus unlistens
    std::deque<Queued> queued;
    std::size_t queued_bytes = 0;
    uint64_t dropped = 0;
    Answer waiting;
  };

  // Under the lock: queues for one page; gives the waiting question to answer, if one was waiting.
  Answer enqueue(Page& page, const Queued& event);
  static nlohmann::json take_all(Page& page);
  static Queued prepare(const Event& event);

  mutable std::mutex mutex_;
  std::map<std::string, Page, std::less<>> pages_;
};

}  // namespace shell
