/*
 * Keeps, per page label, a balance of listens minus unlistens for each event name, a bounded queue
 * of events for the names the page hears, and at most one waiting answer callback. listen and
 * unlisten adjust the balances; deliver and deliver_to_all queue events under the mutex and, when
 * a page has an answer waiting, drain its whole queue into it; next either drains at once or parks
 * its answer. Each answer callback is taken out of the map while the lock is held and called only
 * after it is released, so a callback that calls back into the hub does not deadlock on the mutex.
 */
#include "shell/api/events.h"

#include <utility>
#include <vector>

namespace shell {
namespace {

using json = nlohmann::json;

// The ASCII set that check_event_name allows; any other byte, such as one of a multi-byte UTF-8
// letter, fails the name.
bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_' || c == '.';
}

// Only a positive balance counts as heard; an entry at -1, left by an unlisten that came first,
// hears nothing.
bool listens(const std::map<std::string, int64_t, std::less<>>& listening, std::string_view name) {
  const auto found = listening.find(name);
  return found != listening.end() && found->second > 0;
}

bool listens_to_any(const std::map<std::string, int64_t, std::less<>>& listening) {
  for (const auto& [name, count] : listening)
    if (count > 0) return true;
  return false;
}

}  // namespace

Status check_event_name(std::string_view name) {
  if (name.empty()) return Status::fail("the event name is empty");
  if (name.size() > kMaxEventNameBytes)
    return Status::fail("the event name is longer than " + std::to_string(kMaxEventNameBytes) +
                        " characters");
  for (const char c : name)
    if (!name_character(c))
      return Status::fail(
          "the event name may hold only letters, digits, \"-\", \"/\", \":\", \"_\" and \".\"");
  return {};
}

Status EventHub::listen(const std::string& page, std::string_view name) {
  if (auto checked = check_event_name(name); !checked) return checked;
  std::lock_guard lock(mutex_);
  // operator[] creates the page on its first listen, so the page exists in pages_ before any event
  // can be queued for it.
  Page& p = pages_[page];
  auto found = p.listening.find(name);
  if (found == p.listening.end()) {
    // Only a new name counts against the limit; another listen of a name already held always
    // succeeds.
    if (p.listening.size() >= kMaxNamesPerPage)
      return Status::fail("a page listens to at most " + std::to_string(kMaxNamesPerPage) +
                          " event names");
    found = p.listening.emplace(std::string(name), 0).first;
  }
  // Reaching zero means this listen cancelled an earlier unlisten (-1 becomes 0), so the entry is
  // removed rather than kept at zero.
  if (++found->second == 0) p.listening.erase(found);
  return {};
}

void EventHub::unlisten(const std::string& page, std::string_view name) {
  // A bad name could never have been listened to, so it is ignored without a failure.
  if (!check_event_name(name)) return;
  Answer release;
  {
    std::lock_guard lock(mutex_);
    const auto at = pages_.find(page);
    if (at == pages_.end()) {
      // An unlisten that overtook its listen: counted, so that the listen cancels out.
      pages_[page].listening.emplace(std::string(name), -1);
      return;
    }
    Page& p = at->second;
    auto found = p.listening.find(name);
    if (found == p.listening.end()) {
      // At the limit, an unlisten for a name not held is not recorded, so a later listen of that
      // name is not cancelled.
      if (p.listening.size() >= kMaxNamesPerPage) return;
      found = p.listening.emplace(std::string(name), 0).first;
    }
    // Example: two listens give 2; this unlisten makes 1, the page still hears the name, and the
    // return below keeps its queue.
    if (--found->second == 0) p.listening.erase(found);
    if (listens(p.listening, name)) return;
    // What waits under that name is nobody's now.
    std::erase_if(p.queued, [&](const Queued& q) {
      if (q.name != name) return false;
      p.queued_bytes -= q.bytes;
      return true;
    });
    // The waiting answer is taken only when no name is heard any more, and it is called with null
    // once the lock is released, as next answers a page that listens to nothing.
    if (!listens_to_any(p.listening)) release = std::exchange(p.waiting, nullptr);
    if (p.listening.empty()) pages_.erase(at);  // nothing queues for a page that listens to nothing
  }
  if (release) release(nullptr);
}

void EventHub::next(const std::string& page, Answer answer) {
  Answer before;
  json now;
  {
    std::lock_guard lock(mutex_);
    const auto at = pages_.find(page);
    // An unknown page, or one whose balances are all zero or below, gets null at once and nothing
    // is kept for it.
    if (at == pages_.end() || !listens_to_any(at->second.listening)) {
      now = nullptr;
    } else if (Page& p = at->second; !p.queued.empty() || p.dropped > 0) {
      now = take_all(p);
    } else {
      // The previous waiting answer, if any, gets null; the new one is stored without being
      // called, so one question stays open.
      before = std::exchange(p.waiting, std::move(answer));
    }
  }
  if (before) return before(nullptr);
  if (answer) answer(std::move(now));
}

EventHub::Queued EventHub::prepare(const Event& event) {
  Queued q;
  q.name = event.name;
  q.window_label = event.window_label;
  // The payload is shared so that deliver_to_all queues one copy for every page.
  q.payload = std::make_shared<const json>(event.payload);
  // The size used for the queue limits: name, label and payload as compact JSON; the replace
  // handler keeps invalid UTF-8 in a string from throwing during the count.
  q.bytes = event.name.size() + (event.window_label ? event.window_label->size() : 0) +
            event.payload.dump(-1, ' ', false, json::error_handler_t::replace).size();
  return q;
}

EventHub::Answer EventHub::enqueue(Page& page, const Queued& event) {
  if (!listens(page.listening, event.name)) return nullptr;
  // An event larger than the whole byte budget is never queued and only counts as dropped; the
  // waiting answer is still handed back, so the page hears of the drop.
  if (event.bytes > kMaxQueuedBytes) {
    ++page.dropped;
  } else {
    // Oldest first: with 512 events held, one goes; by bytes, as many go as needed, so with 7 MiB
    // held a 2 MiB event evicts until at most 6 MiB remain.
    while (!page.queued.empty() && (page.queued.size() >= kMaxQueuedEvents ||
                                    page.queued_bytes + event.bytes > kMaxQueuedBytes)) {
      page.queued_bytes -= page.queued.front().bytes;
      page.queued.pop_front();
      ++page.dropped;
    }
    page.queued.push_back(event);
    page.queued_bytes += event.bytes;
  }
  return std::exchange(page.waiting, nullptr);
}

json EventHub::take_all(Page& page) {
  json events = json::array();
  for (Queued& q : page.queued) {
    // Names are moved out because the queue is cleared right after; the payload is copied, since
    // other pages may share it.
    events.push_back({{"event", std::move(q.name)},
                      {"windowLabel", q.window_label ? json(*q.window_label) : json(nullptr)},
                      {"payload", *q.payload}});
  }
  json answer{{"events", std::move(events)}, {"dropped", page.dropped}};
  page.queued.clear();
  page.queued_bytes = 0;
  page.dropped = 0;
  return answer;
}

void EventHub::deliver(const std::string& page, const Event& event) {
  const Queued q = prepare(event);
  Answer answer;
  json now;
  {
    std::lock_guard lock(mutex_);
    const auto at = pages_.find(page);
    // A page with no entry has listened to nothing, so the event is not kept.
    if (at == pages_.end()) return;
    answer = enqueue(at->second, q);
    // Only a page with a question open is drained here; otherwise the event waits for the next
    // call to next.
    if (answer) now = take_all(at->second);
  }
  if (answer) answer(std::move(now));
}

void EventHub::deliver_to_all(const Event& event) {
  const Queued q = prepare(event);
  std::vector<std::pair<Answer, json>> answers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, page] : pages_)
      if (Answer answer = enqueue(page, q)) answers.emplace_back(std::move(answer), take_all(page));
  }
  for (auto& [answer, now] : answers) answer(std::move(now));
}

void EventHub::drop_page(const std::string& page) {
  Answer waiting;
  {
    std::lock_guard lock(mutex_);
    const auto at = pages_.find(page);
    if (at == pages_.end()) return;
    waiting = std::move(at->second.waiting);
    pages_.erase(at);
  }
  if (waiting) waiting(nullptr);
}

EventHub::Held EventHub::held(const std::string& page) const {
  std::lock_guard lock(mutex_);
  const auto at = pages_.find(page);
  if (at == pages_.end()) return {};
  // known is true for any page with an entry, including one created by an unlisten that arrived
  // before its listen.
  return Held{at->second.queued.size(), at->second.queued_bytes, at->second.listening.size(), true};
}

}  // namespace shell
