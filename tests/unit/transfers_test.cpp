// The bridge's pieced texts: for arguments, the access check before anything is kept and the
// limits on one call's text and on what one document's unfinished calls may hold; bytes sent
// after their call, collected whole or streamed to a receiver on the workers; for replies, pieces
// that join into the whole text and never split a character, and bytes read from memory or from
// an open file a piece at a time, with the bound on the files one document keeps open.
#include "shell/bridge/transfers.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/bridge/byte_source.h"
#include "shell/sys/base64.h"
#include "shell/sys/utf8.h"
#include "shell/task_pool.h"
#include "support/temp_dir.h"

namespace shell::gtk {
namespace {

constexpr std::size_t kPiece = 768 * 1024;  // the largest piece the page script sends
const std::string kPieceText(kPiece, 'a');

const Transfers::AccessCheck kAllowed = [](std::string_view) { return std::nullopt; };

// Sends pieces of `id` until at least `bytes` are held for it, or the first refusal.
std::optional<std::string> fill(Transfers& t, const std::string& id, std::size_t bytes,
                                std::size_t announced = 0) {
  if (auto refusal = t.start(id, "cmd", announced, kPieceText, kAllowed)) return refusal;
  for (std::size_t held = kPiece; held < bytes; held += kPiece) {
    if (auto refusal = t.add(id, kPieceText)) return refusal;
  }
  return std::nullopt;
}

TEST(Transfers, PiecesJoinIntoTheWholeText) {
  Transfers t;
  ASSERT_EQ(t.start("d:1", "download", 9, "abc", kAllowed), std::nullopt);
  ASSERT_EQ(t.start("d:2", "other", 2, "x", kAllowed), std::nullopt);
  ASSERT_EQ(t.add("d:1", "def"), std::nullopt);
  EXPECT_EQ(t.held_bytes(), 7u);

  auto whole = t.finish("d:1", "download", "ghi");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole.value(), "abcdefghi");
  EXPECT_EQ(t.held_bytes(), 1u);
  EXPECT_FALSE(t.finish("d:1", "download", "")) << "a finished transfer is gone";

  t.clear();
  EXPECT_EQ(t.held_bytes(), 0u);
  EXPECT_FALSE(t.finish("d:2", "other", "y"));
}

TEST(Transfers, ARefusedPageMakesTheHostHoldNothing) {
  Transfers t;
  std::vector<std::string> checked;
  const Transfers::AccessCheck refuse = [&](std::string_view command) {
    checked.emplace_back(command);
    return std::optional<std::string>("command download not allowed");
  };
  EXPECT_EQ(t.start("d:1", "download", 200'000'000, kPieceText, refuse),
            "command download not allowed");
  EXPECT_THAT(checked, ::testing::ElementsAre("download"));
  EXPECT_EQ(t.held_bytes(), 0u);
  EXPECT_EQ(t.count(), 0u);
  // Its further pieces find nothing to join.
  EXPECT_EQ(t.add("d:1", kPieceText), "unknown transfer");
  EXPECT_FALSE(t.finish("d:1", "download", "}"));
  EXPECT_EQ(t.held_bytes(), 0u);
}

// Each case ends in a refusal, and the refused transfer's text is let go.
TEST(Transfers, LimitsRefuseAndDropTheTransfer) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(Transfers&)> run;
    std::string refusal;
    std::size_t held_after;
  };
  const std::vector<Case> cases = {
      {"announced length over the limit",
       [](Transfers& t) { return t.start("a", "cmd", kMaxArgumentBytes + 1, "x", kAllowed); },
       argument_too_long_text(), 0},
      {"pieces grow past the limit though less was announced",
       [](Transfers& t) { return fill(t, "a", kMaxArgumentBytes + kPiece, 100); },
       argument_too_long_text(), 0},
      {"the last piece takes it past the limit",
       [](Transfers& t) -> std::optional<std::string> {
         if (auto r = fill(t, "a", kMaxArgumentBytes - kPiece)) return r;
         auto whole = t.finish("a", "cmd", kPieceText);
         return whole ? std::nullopt : std::optional(whole.error().message);
       },
       argument_too_long_text(), 0},
      {"unfinished calls of one document",
       [](Transfers& t) -> std::optional<std::string> {
         // Each under the single-call limit; together past what a document may hold.
         for (int i = 0;; ++i) {
           if (auto r = fill(t, "t" + std::to_string(i), 40u << 20)) return r;
         }
       },
       // Six whole transfers of 54 pieces stay; the seventh is dropped.
       too_much_unfinished_text(), 6 * 54 * kPiece},
      {"the same transfer started twice",
       [](Transfers& t) {
         (void)t.start("a", "cmd", 2, "x", kAllowed);
         return t.start("a", "cmd", 2, "x", kAllowed);
       },
       "malformed message: the transfer was already started", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfers t;
    EXPECT_EQ(c.run(t), c.refusal);
    EXPECT_LE(t.held_bytes(), kMaxUnfinishedBytes);
    EXPECT_EQ(t.held_bytes(), c.held_after);
  }
}

// Answers of pieces and calls as the page would see them, from whichever thread gives them.
class Log {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    changed_.notify_all();
  }
  // The entries once there are at least `count` (or after ten seconds, what there is).
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entries_.size() >= count; });
    return entries_;
  }
  // Whether `done` holds for the entries within ten seconds.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(entries_); });
  }
  std::vector<std::string> now() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  ByteStream::Ack ack(std::string piece) {
    return [this, piece](std::optional<std::string> refusal) {
      add("ack " + piece + (refusal ? ": " + *refusal : ""));
    };
  }
  Transfers::Collected collected() {
    return [this](Result<std::string> bytes) {
      add(bytes ? "bytes " + bytes.value() : "rejected: " + bytes.error().message);
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A piece of bytes as the bridge hands it on: the base64 text, kept by its owner.
void add_piece(Transfers& t, const std::string& id, std::string_view bytes, Log& log) {
  auto text = std::make_shared<const std::string>(base64_encode(bytes));
  t.add_bytes(id, *text, text, log.ack(std::string(bytes)));
}

TEST(Transfers, CollectedBytesAreDecodedIntoPlaceAndHandedOnWhole) {
  Log log;
  Transfers t;
  ASSERT_EQ(t.expect_bytes("b", 7, log.collected()), std::nullopt);
  EXPECT_EQ(t.held_bytes(), 7u) << "the room for all of them, made at the call";
  add_piece(t, "b", "a\xff\xfe", log);
  add_piece(t, "b", "\x01", log);
  EXPECT_EQ(log.now(), (std::vector<std::string>{"ack a\xff\xfe", "ack \x01"}));
  add_piece(t, "b", "xyz", log);
  EXPECT_EQ(log.now().back(), "bytes a\xff\xfe\x01xyz");
  EXPECT_EQ(t.held_bytes(), 0u);
  EXPECT_EQ(t.count(), 0u);
  add_piece(t, "b", "late", log);
  EXPECT_EQ(log.now().back(), "ack late: unknown transfer");

  ASSERT_EQ(t.expect_bytes("none", 0, log.collected()), std::nullopt);
  EXPECT_EQ(log.now().back(), "bytes ") << "no bytes: handed on at once";
}

// Each case ends the collected bytes "b" (3 of them announced) with a refusal, which the piece's
// answer and the call both get.
TEST(Transfers, CollectedBytesRefusedRejectTheCall) {
  struct Case {
    const char* name;
    std::function<void(Transfers&, Log&)> run;
    std::vector<std::string> log;
  };
  const std::string not_base64 = "malformed message: a piece of bytes is not base64";
  const std::string past = "malformed message: more bytes than the call announced";
  const auto raw = [](Transfers& t, std::string_view text, Log& log) {
    t.add_bytes("b", text, nullptr, log.ack(std::string(text)));
  };
  const std::vector<Case> cases = {
      {"not base64 by its length",
       [&](Transfers& t, Log& log) { raw(t, "abc", log); },
       {"rejected: " + not_base64, "ack abc: " + not_base64}},
      {"not base64 by its characters",
       [&](Transfers& t, Log& log) { raw(t, "a=bc", log); },
       {"rejected: " + not_base64, "ack a=bc: " + not_base64}},
      {"more than announced",
       [&](Transfers& t, Log& log) { add_piece(t, "b", "abcd", log); },
       {"rejected: " + past, "ack abcd: " + past}},
      {"a text piece to bytes",
       [&](Transfers& t, Log& log) { log.add(t.add("b", "text").value_or("kept")); },
       {"malformed message: a piece of another kind than its transfer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    Transfers t;
    ASSERT_EQ(t.expect_bytes("b", 3, log.collected()), std::nullopt);
    c.run(t, log);
    EXPECT_EQ(log.now(), c.log);
    EXPECT_EQ(t.count(), 0u);
    EXPECT_EQ(t.held_bytes(), 0u);
  }

  // Refused at the call: nothing is kept, and the call hears why.
  Log log;
  Transfers t;
  ASSERT_EQ(t.start("text", "cmd", 2, "x", kAllowed), std::nullopt);
  EXPECT_EQ(t.expect_bytes("big", kMaxArgumentBytes + 1, log.collected()),
            argument_too_long_text());
  EXPECT_EQ(t.expect_bytes("text", 3, log.collected()),
            "malformed message: the transfer was already started");
  ASSERT_EQ(t.expect_bytes("a", kMaxUnfinishedBytes / 2, log.collected()), std::nullopt);
  EXPECT_EQ(t.expect_bytes("c", kMaxUnfinishedBytes / 2, log.collected()),
            too_much_unfinished_text());
  EXPECT_EQ(log.now(), (std::vector<std::string>{
                           "rejected: " + argument_too_long_text(),
                           "rejected: malformed message: the transfer was already started",
                           "rejected: " + too_much_unfinished_text()}));
  add_piece(t, "text", "abc", log);
  EXPECT_EQ(log.now().back(),
            "ack abc: malformed message: a piece of another kind than its transfer");
  EXPECT_EQ(t.held_bytes(), kMaxUnfinishedBytes / 2);
}

// A receiver that writes down each step; a step can be held until the test lets it go, or fail.
class Recorder final : public ByteReceiver {
 public:
  struct Script {
    Log log;
    std::atomic<int> inside{0};  // steps under way at once
    std::atomic<int> most_inside{0};
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool gate_open = true;
    std::string fail_open;   // the open step fails with it, unless empty
    std::string fail_bytes;  // the step that takes these bytes fails with "disk full"

    void hold() {
      std::lock_guard lock(gate_mutex);
      gate_open = false;
    }
    void release() {
      std::lock_guard lock(gate_mutex);
      gate_open = true;
      gate_changed.notify_all();
    }
  };

  explicit Recorder(Script& script) : s_(script) {}
  ~Recorder() override { s_.log.add("let go"); }

  Status open() override {
    Step step(s_);
    s_.log.add("open");
    if (!s_.fail_open.empty()) return Error{s_.fail_open};
    return {};
  }
  Status take(std::string_view bytes) override {
    Step step(s_);
    s_.log.add("take " + std::string(bytes));
    if (bytes == s_.fail_bytes) return Error{"disk full"};
    return {};
  }
  void finish() override { s_.log.add("finish"); }
  void fail(const std::string& reason) override { s_.log.add("fail: " + reason); }

 private:
  // A step under way: it waits at the gate, and counts how many are under way at once.
  struct Step {
    explicit Step(Script& s) : script(s) {
      const int now = ++s.inside;
      int most = s.most_inside;
      while (now > most && !s.most_inside.compare_exchange_weak(most, now)) {
      }
      std::unique_lock lock(s.gate_mutex);
      s.gate_changed.wait(lock, [&] { return s.gate_open; });
    }
    ~Step() { --script.inside; }
    Script& script;
  };
  Script& s_;
};

class ByteStreams : public ::testing::Test {
 public:
  // A stream of `announced` bytes into a recorder, started through `transfers` as "s".
  std::optional<std::string> expect(Transfers& transfers, std::size_t announced,
                                    const std::string& id = "s") {
    return transfers.expect_stream(
        id,
        std::make_shared<ByteStream>(announced, std::make_unique<Recorder>(script),
                                     [this](Task task) { return pool.spawn(std::move(task)); }));
  }

  Recorder::Script script;
  TaskPool pool{4};
};

TEST_F(ByteStreams, PiecesReachTheReceiverInOrderAndAreAcknowledgedOnlyOnceTaken) {
  Transfers t;
  script.hold();
  ASSERT_EQ(expect(t, 9), std::nullopt);
  for (const char* piece : {"abc", "def", "ghi"}) add_piece(t, "s", piece, script.log);
  EXPECT_EQ(t.held_bytes(), 0u) << "pieces under way are not the document's held text";
  EXPECT_EQ(script.log.now(), std::vector<std::string>{})
      << "nothing is taken while the open waits";
  script.release();
  EXPECT_EQ(script.log.wait_for(9),
            (std::vector<std::string>{"open", "take abc", "ack abc", "take def", "ack def",
                                      "take ghi", "ack ghi", "finish", "let go"}));
  EXPECT_EQ(script.most_inside, 1) << "never two steps at once";
  add_piece(t, "s", "jkl", script.log);
  EXPECT_EQ(script.log.wait_for(10).back(), "ack jkl: unknown transfer");
}

std::vector<std::string> steps(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& entry : log)
    if (!entry.starts_with("ack ")) out.push_back(entry);
  return out;
}

// Each case ends the stream early: what the receiver and the pieces' answers get.
TEST_F(ByteStreams, AStreamEndedEarlyUndoesItsWorkAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::function<void(ByteStreams&, std::optional<Transfers>&)> run;
    std::vector<std::string> log;
  };
  const std::string past = "malformed message: more bytes than the call announced";
  const std::vector<Case> cases = {
      {"a write fails",
       [](ByteStreams& f, std::optional<Transfers>& t) {
         f.script.fail_bytes = "def";
         for (const char* piece : {"abc", "def", "ghi"}) add_piece(*t, "s", piece, f.script.log);
         f.script.log.wait_for(7);
         add_piece(*t, "s", "jkl", f.script.log);
       },
       {"open", "take abc", "ack abc", "take def", "ack def: disk full", "fail: disk full",
        "let go", "ack ghi: disk full", "ack jkl: unknown transfer"}},
      {"the arguments or the target are refused",
       [](ByteStreams& f, std::optional<Transfers>& t) {
         f.script.log.wait_for(3);
         add_piece(*t, "s", "abc", f.script.log);
       },
       {"open", "fail: path not allowed on the configured scope: /etc/x", "let go",
        "ack abc: unknown transfer"}},
      {"more bytes than announced",
       [&](ByteStreams& f, std::optional<Transfers>& t) {
         f.script.log.wait_for(1);
         add_piece(*t, "s", "abcdefghij", f.script.log);
       },
       {"open", "ack abcdefghij: " + past, "fail: " + past, "let go"}},
      {"the document goes",
       [](ByteStreams& f, std::optional<Transfers>& t) {
         add_piece(*t, "s", "abc", f.script.log);
         f.script.log.wait_for(3);
         t->clear();
       },
       {"open", "take abc", "ack abc", "let go"}},
      {"the window closes",
       [](ByteStreams& f, std::optional<Transfers>& t) {
         f.script.log.wait_for(1);
         t.reset();
       },
       {"open", "let go"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.fail_open = std::string(c.name).starts_with("the arguments")
                           ? "path not allowed on the configured scope: /etc/x"
                           : "";
    script.fail_bytes.clear();
    std::optional<Transfers> t;
    t.emplace();
    ASSERT_EQ(expect(*t, 9), std::nullopt);
    c.run(*this, t);
    // The answers to pieces queued behind a failing one may come before or after the receiver
    // hears of the failure; the receiver's own steps come in order.
    const auto log = script.log.wait_for(c.log.size());
    EXPECT_THAT(log, ::testing::UnorderedElementsAreArray(c.log));
    EXPECT_EQ(steps(log), steps(c.log));
    t.reset();
    script.log.clear();
  }
}

TEST_F(ByteStreams, AStreamRefusedAtTheCallRejectsIt) {
  Transfers t;
  EXPECT_EQ(expect(t, kMaxArgumentBytes + 1), argument_too_long_text());
  EXPECT_EQ(script.log.wait_for(2),
            (std::vector<std::string>{"fail: " + argument_too_long_text(), "let go"}))
      << "refused before it opened anything";
}

// A page that sends pieces of its streams without waiting for their acknowledgements makes the
// host queue them; past what a document may hold, the piece is refused and its stream ends.
TEST_F(ByteStreams, PiecesQueuedPastTheDocumentsBoundEndTheirStream) {
  Transfers t;
  script.hold();  // nothing is taken: every piece stays queued
  ASSERT_EQ(expect(t, kMaxArgumentBytes, "s1"), std::nullopt);
  ASSERT_EQ(expect(t, kMaxArgumentBytes, "s2"), std::nullopt);
  // One text for every piece: the test holds a megabyte, the streams count each piece anew.
  const auto piece = std::make_shared<const std::string>(base64_encode(std::string(kPiece, 'b')));
  const std::size_t fit = kMaxUnfinishedBytes / piece->size();
  for (std::size_t i = 0; i <= fit; ++i) {
    t.add_bytes(i % 2 ? "s2" : "s1", *piece, piece, script.log.ack(std::to_string(i)));
  }
  EXPECT_EQ(script.log.now(), (std::vector<std::string>{"ack " + std::to_string(fit) + ": " +
                                                        too_much_unfinished_text()}));
  script.release();
  const std::string failed = "fail: " + too_much_unfinished_text();
  EXPECT_TRUE(script.log.wait_until([&](const std::vector<std::string>& entries) {
    return std::find(entries.begin(), entries.end(), failed) != entries.end();
  })) << "the stream of the refused piece ended";
}

TEST(Transfers, TheLastPieceMustNameTheSameCommand) {
  Transfers t;
  ASSERT_EQ(t.start("a", "allowed", 2, "{", kAllowed), std::nullopt);
  EXPECT_FALSE(t.finish("a", "plugin:x|y", "}"));
  EXPECT_EQ(t.held_bytes(), 0u);
}

TEST(HeldReplies, PiecesJoinIntoTheReplyAndNeverSplitACharacter) {
  // One-, two- and four-byte characters, so that cuts fall inside characters of each width.
  std::string text;
  for (int i = 0; i < 50; ++i) text += i % 3 == 0 ? "a" : i % 3 == 1 ? "\u00e9" : "\U0001F600";
  for (const std::size_t max : {std::size_t{5}, std::size_t{6}, std::size_t{7}, std::size_t{64},
                                text.size(), text.size() + 1, text.size() + 2}) {
    SCOPED_TRACE(max);
    HeldReplies replies;
    const std::string other = replies.hold("x");
    const std::string id = replies.hold(text);
    EXPECT_EQ(replies.held_bytes(), text.size() + 1);
    std::string joined;
    for (;;) {
      auto piece = replies.next(id, max);
      ASSERT_TRUE(piece);
      ASSERT_LE(piece->size(), max);
      ASSERT_GT(piece->size(), 1u);
      EXPECT_TRUE(valid_utf8(piece->substr(1)));
      joined += piece->substr(1);
      if (piece->front() == '.') break;
      ASSERT_EQ(piece->front(), '+');
    }
    EXPECT_EQ(joined, text);
    EXPECT_FALSE(replies.next(id, max)) << "a reply taken whole is let go";
    EXPECT_EQ(replies.held_bytes(), 1u);
    replies.clear();
    EXPECT_FALSE(replies.next(other, max));
    EXPECT_EQ(replies.held_bytes(), 0u);
  }
}

// A file of `bytes` in `dir`, opened for reading.
UniqueFd file_of(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
  return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
}

// How many of this process's descriptors are open on `file`.
int open_on(const std::filesystem::path& file) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == file) ++count;
  }
  return count;
}

std::string some_bytes(std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>(i * 37);
  return bytes;
}

// The base64 text of a piece, as the worker that answers it makes it.
std::string text_of(const HeldReplies::Piece& piece) {
  auto text = piece.source->base64_piece(piece.offset, piece.length);
  EXPECT_TRUE(text) << text.error().message;
  return text ? text.value() : std::string();
}

TEST(HeldReplies, BytesPiecesTakenInAnyOrderJoinIntoTheBase64OfTheBytes) {
  const testing_support::TempDir dir("held-bytes");
  const std::filesystem::path file = dir.path() / "f.bin";
  const std::string bytes = some_bytes(100);
  struct Case {
    std::size_t piece_bytes;
    std::vector<std::size_t> order;  // the pieces in the order the page asks for them
  };
  for (const bool from_file : {false, true}) {
    for (const Case& c : {Case{30, {0, 1, 2, 3}}, Case{30, {3, 1, 0, 2}}, Case{33, {2, 0, 1, 3}},
                          Case{102, {0}}, Case{99, {1, 0}}}) {
      SCOPED_TRACE(testing::Message()
                   << (from_file ? "file, " : "memory, ") << c.piece_bytes << " bytes a piece");
      HeldReplies replies;
      const std::string other = replies.hold("x");
      auto id = replies.hold_bytes(
          from_file ? file_bytes(file_of(file, bytes), bytes.size(), "f") : memory_bytes(bytes),
          c.piece_bytes);
      ASSERT_TRUE(id);
      EXPECT_EQ(replies.held_bytes(), from_file ? 1u : bytes.size() + 1);
      EXPECT_EQ(replies.held_files(), from_file ? 1u : 0u);
      std::vector<std::string> pieces(c.order.size());
      for (const std::size_t index : c.order) {
        auto piece = replies.bytes_piece(id.value(), index);
        ASSERT_TRUE(piece);
        pieces[index] = text_of(*piece);
      }
      std::string joined;
      for (const std::string& piece : pieces) joined += piece;
      EXPECT_EQ(joined, base64_encode(bytes));
      EXPECT_FALSE(replies.bytes_piece(id.value(), 0)) << "a reply taken whole is let go";
      EXPECT_EQ(replies.held_bytes(), 1u);
      EXPECT_EQ(replies.held_files(), 0u);
      EXPECT_EQ(open_on(file), 0) << "its file is closed";
    }
  }
}

// Asking for a piece that no page script asks for lets the reply go, and its file with it.
TEST(HeldReplies, AnUnknownPieceLetsTheReplyGo) {
  const testing_support::TempDir dir("held-bytes");
  const std::filesystem::path file = dir.path() / "f.bin";
  const std::string bytes = some_bytes(100);
  for (const std::size_t bad : {std::size_t{0}, std::size_t{4}, std::size_t{1} << 40}) {
    SCOPED_TRACE(bad);
    HeldReplies replies;
    auto id = replies.hold_bytes(file_bytes(file_of(file, bytes), bytes.size(), "f"), 30);
    ASSERT_TRUE(id);
    ASSERT_TRUE(replies.bytes_piece(id.value(), 0));
    EXPECT_FALSE(replies.bytes_piece(id.value(), bad));
    EXPECT_EQ(replies.held_files(), 0u);
    EXPECT_EQ(open_on(file), 0);
    EXPECT_FALSE(replies.bytes_piece(id.value(), 1));
  }
  HeldReplies replies;
  EXPECT_FALSE(replies.bytes_piece("nope", 0));
}

TEST(HeldReplies, OpenFilesAreBoundedAndClearClosesThemAll) {
  const testing_support::TempDir dir("held-bytes");
  const std::filesystem::path file = dir.path() / "f.bin";
  const std::string bytes = some_bytes(10);
  HeldReplies replies;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxHeldFiles; ++i) {
    auto id = replies.hold_bytes(file_bytes(file_of(file, bytes), bytes.size(), "f"), 3);
    ASSERT_TRUE(id);
    ids.push_back(id.value());
  }
  auto refused = replies.hold_bytes(file_bytes(file_of(file, bytes), bytes.size(), "f"), 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "too many files being read: this page already reads 16 files whose bytes it has not "
            "taken");
  EXPECT_EQ(open_on(file), static_cast<int>(kMaxHeldFiles)) << "the refused file is closed";
  EXPECT_TRUE(replies.hold_bytes(memory_bytes(bytes), 3)) << "bytes in memory are not files";

  // A reply taken whole makes room for another file.
  for (std::size_t index = 0; index < 4; ++index) ASSERT_TRUE(replies.bytes_piece(ids[0], index));
  EXPECT_TRUE(replies.hold_bytes(file_bytes(file_of(file, bytes), bytes.size(), "f"), 3));

  replies.clear();
  EXPECT_EQ(replies.held_files(), 0u);
  EXPECT_EQ(replies.held_bytes(), 0u);
  EXPECT_EQ(open_on(file), 0);
  EXPECT_FALSE(replies.bytes_piece(ids[1], 0));
}

// A file is read as it is when its pieces are asked for, up to the size it had when it was
// opened: one that shrank fails with a clear text, never with bytes that are not the file's.
TEST(FileBytes, ReadToTheSizeAtTheCallAndFailWhenTheFileShrank) {
  const testing_support::TempDir dir("file-bytes");
  const std::filesystem::path file = dir.path() / "f.bin";
  const std::string bytes = some_bytes(100);

  auto grown = file_bytes(file_of(file, bytes), bytes.size(), "/dl/f.bin");
  std::ofstream(file, std::ios::binary | std::ios::app) << "more";
  auto whole = read_all(*grown);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole.value(), bytes);
  EXPECT_EQ(grown->base64_piece(90, 30).value(), base64_encode(bytes.substr(90)));

  auto shrunk = file_bytes(file_of(file, bytes), bytes.size(), "/dl/f.bin");
  std::filesystem::resize_file(file, 50);
  EXPECT_EQ(shrunk->base64_piece(0, 30).value(), base64_encode(bytes.substr(0, 30)));
  for (const std::uint64_t offset : {30u, 60u}) {
    auto piece = shrunk->base64_piece(offset, 30);
    ASSERT_FALSE(piece);
    EXPECT_EQ(piece.error().message, "/dl/f.bin: the file changed while it was read");
  }
  EXPECT_FALSE(read_all(*shrunk));
}

TEST_F(ByteStreams, APageHasOnlySoManyStreamsOpenAtOnce) {
  Transfers t;
  for (std::size_t i = 0; i < kMaxOpenStreams; ++i) {
    ASSERT_TRUE(t.may_stream());
    ASSERT_EQ(expect(t, 9, "s" + std::to_string(i)), std::nullopt);
  }
  EXPECT_FALSE(t.may_stream()) << "further calls get their bytes whole";
  add_piece(t, "s3", "more than nine bytes", script.log);
  script.log.wait_for(kMaxOpenStreams + 3);  // each opened; the one refused failed and went
  EXPECT_TRUE(t.may_stream()) << "a stream that ended no longer counts";
}

}  // namespace
}  // namespace shell::gtk
