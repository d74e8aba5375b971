// The bridge's pieced texts: for arguments, the access check before anything is kept and the
// limits on one call's text and on what one document's unfinished calls may hold; for replies,
// pieces that join into the whole text and never split a character.
#include "shell/gtk/transfers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/base64.h"
#include "shell/utf8.h"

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

TEST(Transfers, BytesPiecesAreKeptDecodedAndTakenByTheirCommand) {
  using Kind = Transfers::Kind;
  Transfers held;
  ASSERT_EQ(held.start("b", "fs|write_file", 5, base64_encode("a\xff\xfe"), kAllowed, Kind::Bytes),
            std::nullopt);
  ASSERT_EQ(held.add("b", base64_encode("\x01\x02"), Kind::Bytes), std::nullopt);
  EXPECT_EQ(held.held_bytes(), 5u) << "held as bytes, not as their base64 text";
  EXPECT_FALSE(held.finish("b", "fs|write_file", "")) << "bytes are no argument text";
  ASSERT_EQ(held.start("b", "fs|write_file", 5, base64_encode("abc"), kAllowed, Kind::Bytes),
            std::nullopt);
  EXPECT_FALSE(held.take_bytes("b", "fs|read_file")) << "another command's";
  ASSERT_EQ(held.start("b", "fs|write_file", 5, base64_encode("abc"), kAllowed, Kind::Bytes),
            std::nullopt);
  auto taken = held.take_bytes("b", "fs|write_file");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken.value(), "abc");
  EXPECT_EQ(held.held_bytes(), 0u);
  EXPECT_FALSE(held.take_bytes("b", "fs|write_file")) << "taken once";

  // Each of these drops the transfer it names and says why.
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(Transfers&)> run;
    std::string refusal;
    std::size_t left;  // transfers held afterwards
  };
  const std::vector<Case> cases = {
      {"a first piece that is not base64",
       [](Transfers& t) { return t.start("c", "cmd", 3, "abc", kAllowed, Kind::Bytes); },
       "malformed message: a piece of bytes is not base64", 1},
      {"a further piece that is not base64",
       [](Transfers& t) { return t.add("b", "a=bc", Kind::Bytes); },
       "malformed message: a piece of bytes is not base64", 0},
      {"a text piece sent to bytes", [](Transfers& t) { return t.add("b", "abcd"); },
       "malformed message: a piece of another kind than its transfer", 0},
      {"bytes taken as a text",
       [](Transfers& t) -> std::optional<std::string> {
         auto whole = t.finish("b", "cmd", "");
         return whole ? std::nullopt : std::optional(whole.error().message);
       },
       "malformed message: the transfer is of another kind", 0},
      {"a text taken as bytes",
       [](Transfers& t) -> std::optional<std::string> {
         (void)t.start("c", "cmd", 2, "x", kAllowed);
         auto bytes = t.take_bytes("c", "cmd");
         return bytes ? std::nullopt : std::optional(bytes.error().message);
       },
       "malformed message: the transfer is of another kind", 1},
      {"more bytes announced than one call may send",
       [](Transfers& t) {
         return t.start("c", "cmd", kMaxArgumentBytes + 1, "AAAA", kAllowed, Kind::Bytes);
       },
       argument_too_long_text(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfers t;
    ASSERT_EQ(t.start("b", "cmd", 3, "AAAA", kAllowed, Kind::Bytes), std::nullopt);
    EXPECT_EQ(c.run(t), c.refusal);
    EXPECT_EQ(t.count(), c.left);
  }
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

TEST(HeldReplies, BytesPiecesTakenInAnyOrderJoinIntoTheBase64OfTheBytes) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i * 37);
  struct Case {
    std::size_t piece_bytes;
    std::vector<std::size_t> order;  // the pieces in the order the page asks for them
  };
  for (const Case& c : {Case{30, {0, 1, 2, 3}}, Case{30, {3, 1, 0, 2}}, Case{33, {2, 0, 1, 3}},
                        Case{102, {0}}, Case{99, {1, 0}}}) {
    SCOPED_TRACE(testing::Message() << c.piece_bytes << " bytes a piece");
    HeldReplies replies;
    const std::string other = replies.hold("x");
    const std::string id = replies.hold_bytes(bytes, c.piece_bytes);
    EXPECT_EQ(replies.held_bytes(), bytes.size() + 1);
    std::vector<std::string> pieces(c.order.size());
    for (std::size_t k = 0; k < c.order.size(); ++k) {
      const std::size_t index = c.order[k];
      auto piece = replies.bytes_piece(id, index);
      ASSERT_TRUE(piece);
      pieces[index] = *piece;
      if (k + 1 < c.order.size()) {
        EXPECT_FALSE(replies.bytes_piece(id, index)) << "a piece goes once";
      }
    }
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, base64_encode(bytes));
    EXPECT_FALSE(replies.bytes_piece(id, 0)) << "a reply taken whole is let go";
    EXPECT_EQ(replies.held_bytes(), 1u);
  }
  HeldReplies replies;
  const std::string id = replies.hold_bytes(bytes, 30);
  EXPECT_FALSE(replies.bytes_piece(id, 4)) << "past the end";
  EXPECT_FALSE(replies.bytes_piece("nope", 0));
  replies.clear();
  EXPECT_FALSE(replies.bytes_piece(id, 0));
  EXPECT_EQ(replies.held_bytes(), 0u);
}

}  // namespace
}  // namespace shell::gtk
