// Argument texts that a page sends in pieces and the limits on what one document may make the host
// hold, and reply texts that go back in pieces. Internal to the GTK backend's bridge; no GTK type,
// so it is tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/result.h"

namespace shell::gtk {

// One call's argument text, in UTF-8 bytes as the host holds it. The largest legitimate call, a
// 16 MiB byte list written as JSON numbers, is about 60 MB of text: twice that still passes.
inline constexpr std::size_t kMaxArgumentBytes = std::size_t{128} << 20;
// All unfinished transfers of one document together: two of the largest calls at once.
inline constexpr std::size_t kMaxUnfinishedBytes = std::size_t{256} << 20;

// The refusal texts the page's promise is rejected with.
std::string argument_too_long_text();
std::string too_much_unfinished_text();

// Not thread-safe: the bridge uses it on the main thread only.
class Transfers {
 public:
  // Whether the page may make the call `command`, and if not, the refusal text.
  using AccessCheck = std::function<std::optional<std::string>(std::string_view command)>;

  // What a transfer carries: a call's argument text, or the bytes that it sends apart from that
  // text, each piece their base64 text, kept decoded.
  enum class Kind { Text, Bytes };

  // The first piece of a call to `command`, with the announced length of the whole (a hint: the
  // page's characters of a text, the count of bytes). The access check runs first, so a refused
  // page makes the host keep nothing. Gives the refusal text when the piece is not kept.
  std::optional<std::string> start(const std::string& id, const std::string& command,
                                   std::size_t announced_length, std::string_view piece,
                                   const AccessCheck& access, Kind kind = Kind::Text);
  // A further piece, of the transfer's own kind. A refusal drops the whole transfer.
  std::optional<std::string> add(const std::string& id, std::string_view piece,
                                 Kind kind = Kind::Text);
  // The last piece of a text: the whole text, taken out. Fails when the transfer is unknown, is
  // another command's or bytes, or would grow past the limit.
  Result<std::string> finish(const std::string& id, std::string_view command,
                             std::string_view last_piece);
  // The bytes of the call to `command`, all their pieces sent, taken out. Fails when the transfer
  // is unknown, is another command's or a text.
  Result<std::string> take_bytes(const std::string& id, std::string_view command);

  // A new document starts afresh.
  void clear();
  std::size_t held_bytes() const { return held_; }
  std::size_t count() const { return transfers_.size(); }

 private:
  struct Transfer {
    std::string command;
    std::string text;  // the text, or the bytes decoded
    Kind kind = Kind::Text;
  };
  // The transfer `id` of `command` and `kind`, or the reason it cannot be taken (it is dropped
  // then, unless unknown).
  Result<std::unordered_map<std::string, Transfer>::iterator> find_taken(const std::string& id,
                                                                         std::string_view command,
                                                                         Kind kind);
  // Refuses a piece that would take `text` or the document past a limit; drops the transfer then.
  std::optional<std::string> refuse_growth(const std::string& id, std::size_t current,
                                           std::size_t piece);
  void drop(const std::string& id);

  std::unordered_map<std::string, Transfer> transfers_;
  std::size_t held_ = 0;
};

// Reply texts too long for one message, which the page takes a piece at a time, so that the host's
// main loop converts only a bounded amount of text per message in this direction too.
// Not thread-safe: the bridge uses it on the main thread only.
class HeldReplies {
 public:
  // Keeps `text` and gives the id under which the page asks for its pieces.
  std::string hold(std::string text);
  // The next piece of the reply `id`: '+' followed by at most `max_bytes` - 1 bytes of it when
  // more follow, '.' followed by the rest for the last piece, after which the reply is let go.
  // A piece never splits a UTF-8 character. None for an unknown id.
  std::optional<std::string> next(const std::string& id, std::size_t max_bytes);

  // Keeps `bytes`, a reply that is bytes alone, and gives the id under which the page asks for
  // their pieces: the base64 texts of `piece_bytes` (a multiple of 3) bytes each, the last one
  // shorter, which the page may take in any order and several at once.
  std::string hold_bytes(std::string bytes, std::size_t piece_bytes);
  // The base64 text of the piece `index` of the bytes reply `id`. The reply is let go once each
  // of its pieces was taken. None for an unknown id, an index past the end or a piece already
  // taken.
  std::optional<std::string> bytes_piece(const std::string& id, std::size_t index);

  // A new document starts afresh.
  void clear();
  std::size_t held_bytes() const { return held_; }

 private:
  struct Held {
    std::string text;
    std::size_t sent = 0;
  };
  struct HeldBytes {
    std::string bytes;
    std::size_t piece_bytes = 0;
    std::vector<bool> taken;
    std::size_t left = 0;  // pieces not taken yet
  };
  std::unordered_map<std::string, Held> replies_;
  std::unordered_map<std::string, HeldBytes> byte_replies_;
  std::size_t held_ = 0;
  std::uint64_t last_id_ = 0;
};

// The length of the longest start of `text` of at most `max_bytes` that ends between two UTF-8
// characters.
std::size_t utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace shell::gtk
