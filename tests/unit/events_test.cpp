// The event hub: who listens to what, what waits for a page, and the bounds on what it keeps.
#include "shell/api/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

using json = nlohmann::json;

// Each name goes through check_event_name, and every refusal must also carry a non-empty message.
// The cases pin the bound exactly: kMaxEventNameBytes bytes pass and one more fails. A space, a
// non-ASCII byte, an embedded NUL, '*' and angle brackets are all refused.
TEST(EventName, AcceptsOnlyShortNamesOfTheSafeCharacters) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ready", true},
      {"orsel://resized", true},
      {"a.b:c/d-e_F9", true},
      {std::string(kMaxEventNameBytes, 'x'), true},
      {std::string(kMaxEventNameBytes + 1, 'x'), false},
      {"", false},
      {"two words", false},
      {"caf\xc3\xa9", false},
      {std::string("nul\0x", 5), false},
      {"a*b", false},
      {"<script>", false},
  };
  for (const Case& c : cases) {
    const Status s = check_event_name(c.name);
    EXPECT_EQ(s.ok(), c.ok) << "name: " << c.name;
    if (!s.ok()) {
      EXPECT_FALSE(s.error().message.empty());
    }
  }
}

// Pages that ask again after every answer, as the page script does, recording what they get.
struct Pages {
  EventHub hub;
  std::vector<std::string> log;  // "<page> <event>=<payload>" per event, "<page> null" at the end
  std::vector<json> answers;

  // Each non-null answer logs its events and then asks again from inside the callback, so the page
  // keeps one question pending until the hub answers null, which ends the loop.
  void wait(const std::string& page) {
    hub.next(page, [this, page](json answer) {
      answers.push_back(answer);
      if (answer.is_null()) {
        log.push_back(page + " null");
        return;
      }
      for (const json& e : answer["events"])
        log.push_back(page + " " + e["event"].get<std::string>() + "=" + e["payload"].dump());
      // The tests rely on the hub taking a new question from within the callback of the answer it
      // is giving.
      wait(page);
    });
  }
  // The event carries no window label, and deliver sends it to this one page only.
  void emit(const std::string& page, const std::string& name, json payload = nullptr) {
    hub.deliver(page, Event{name, std::nullopt, std::move(payload)});
  }
};

// Traced: ping=1 answers the waiting question and "other" is dropped. The broadcast ping, labelled
// "second", answers the renewed question, so nothing is held. Removing the last name answers null,
// so ping=3 is neither logged nor kept and the page becomes unknown.
TEST(EventHub, DeliversWhatAPageListensToUntilItStops) {
  Pages p;
  ASSERT_TRUE(p.hub.listen("main", "ping").ok());
  p.wait("main");
  p.emit("main", "ping", 1);
  p.emit("main", "other", 2);  // not listened to: dropped, nothing kept
  p.hub.deliver_to_all(Event{"ping", "second", json{{"a", true}}});
  EXPECT_EQ(p.hub.held("main").events, 0u);
  EXPECT_EQ(p.answers.back()["events"][0]["windowLabel"], "second");
  p.hub.unlisten("main", "ping");  // the last name: the waiting question is let go
  p.emit("main", "ping", 3);
  EXPECT_EQ(p.log,
            (std::vector<std::string>{"main ping=1", "main ping={\"a\":true}", "main null"}));
  EXPECT_FALSE(p.hub.held("main").known);
}

// Listens and unlistens are summed per name. The early unlisten cancels the first listen, so the
// first tick is not kept. Then two listens and one unlisten leave one listener, and tick=1 is
// held.
TEST(EventHub, ListensAreCountedWhateverOrderTheyArriveIn) {
  Pages p;
  // Two listeners of one name, and an unlisten that overtook its listen.
  p.hub.unlisten("main", "tick");
  ASSERT_TRUE(p.hub.listen("main", "tick").ok());
  p.emit("main", "tick");
  EXPECT_EQ(p.hub.held("main").events, 0u);
  ASSERT_TRUE(p.hub.listen("main", "tick").ok());
  ASSERT_TRUE(p.hub.listen("main", "tick").ok());
  p.hub.unlisten("main", "tick");
  p.emit("main", "tick", 1);
  EXPECT_EQ(p.hub.held("main").events, 1u);
  // Stopping the last listener takes what waited under the name with it.
  p.hub.unlisten("main", "tick");
  EXPECT_EQ(p.hub.held("main").events, 0u);
  p.wait("main");
  EXPECT_EQ(p.log, (std::vector<std::string>{"main null"}));
}

// drop_page answers the pending question with null and forgets the page. Later events for it,
// direct or broadcast, are kept nowhere, while "other" holds the broadcast.
TEST(EventHub, APageThatWentAwayKeepsNothing) {
  Pages p;
  ASSERT_TRUE(p.hub.listen("main", "a").ok());
  ASSERT_TRUE(p.hub.listen("other", "a").ok());
  p.wait("main");
  p.hub.drop_page("main");
  p.hub.deliver_to_all(Event{"a", std::nullopt, 1});
  p.emit("main", "a", 2);
  EXPECT_EQ(p.log, (std::vector<std::string>{"main null"}));
  EXPECT_FALSE(p.hub.held("main").known);
  EXPECT_EQ(p.hub.held("other").events, 1u);
}

// The older callback gets null right away, and only the newer one receives events.
TEST(EventHub, ASecondQuestionReplacesTheFirst) {
  Pages p;
  ASSERT_TRUE(p.hub.listen("main", "a").ok());
  std::vector<json> first;
  p.hub.next("main", [&](json answer) { first.push_back(answer); });
  p.wait("main");
  p.emit("main", "a", 7);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].is_null());
  EXPECT_EQ(p.log, (std::vector<std::string>{"main a=7"}));
}

TEST(EventHub, AFullQueueLetsTheOldestGoAndSaysHowMany) {
  struct Case {
    const char* what;
    std::size_t events;
    std::size_t payload_bytes;
    std::size_t kept;
  };
  // The test expects six such events to leave three held, so at this size four do not fit within
  // the byte bound as the hub counts them.
  const std::size_t big = EventHub::kMaxQueuedBytes / 4;
  const std::vector<Case> cases = {
      {"by count", EventHub::kMaxQueuedEvents + 10, 1, EventHub::kMaxQueuedEvents},
      {"by bytes", 6, big, 3},
      {"one event over the byte bound", 1, EventHub::kMaxQueuedBytes + 1, 0},
  };
  for (const Case& c : cases) {
    EventHub hub;
    ASSERT_TRUE(hub.listen("main", "e").ok());
    for (std::size_t i = 0; i < c.events; ++i)
      hub.deliver("main", Event{"e", std::nullopt,
                                json{{"i", i}, {"pad", std::string(c.payload_bytes, 'x')}}});
    const EventHub::Held held = hub.held("main");
    EXPECT_EQ(held.events, c.kept) << c.what;
    EXPECT_LE(held.bytes, EventHub::kMaxQueuedBytes) << c.what;
    json answer;
    hub.next("main", [&](json a) { answer = std::move(a); });
    ASSERT_TRUE(answer.is_object()) << c.what;
    // dropped is delivered minus kept: for example, by count, kMaxQueuedEvents+10 delivered gives
    // 10. The last event kept is the newest, so the oldest ones go first. A single oversized event
    // is not kept at all, yet the answer is still an object reporting one dropped.
    EXPECT_EQ(answer["dropped"], c.events - c.kept) << c.what;
    ASSERT_EQ(answer["events"].size(), c.kept) << c.what;
    if (c.kept > 0) {
      EXPECT_EQ(answer["events"].back()["payload"]["i"], c.events - 1) << c.what;
    }
    // Answering a question empties what the page held.
    EXPECT_EQ(hub.held("main").events, 0u) << c.what;
  }
}

TEST(EventHub, RefusesBadNamesAndTooManyNames) {
  EventHub hub;
  EXPECT_FALSE(hub.listen("main", "").ok());
  EXPECT_FALSE(hub.listen("main", "a b").ok());
  for (std::size_t i = 0; i < EventHub::kMaxNamesPerPage; ++i)
    ASSERT_TRUE(hub.listen("main", "n" + std::to_string(i)).ok());
  // A repeated name adds no new name, so it still succeeds at the limit. Only a new name beyond
  // kMaxNamesPerPage fails.
  EXPECT_TRUE(hub.listen("main", "n0").ok());  // a name it listens to already
  const Status over = hub.listen("main", "one-more");
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().message.find("at most"), std::string::npos);
}

}  // namespace
}  // namespace shell
