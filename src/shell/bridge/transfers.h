// Argument texts and bytes that a page sends in pieces and the limits on what one document may make
// the host hold, bytes handed on to an operation as they come, and reply texts that go back in
// pieces. Internal to the GTK backend's bridge; no GTK type,
// so it is tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/bridge/byte_source.h"
#include "shell/move_only_function.h"
#include "shell/result.h"

namespace shell::gtk {

// One call's argument text, in UTF-8 bytes as the host holds it. The largest legitimate call, a
// 16 MiB byte list written as JSON numbers, is about 60 MB of text: twice that still passes.
inline constexpr std::size_t kMaxArgumentBytes = std::size_t{128} << 20;
// All unfinished transfers of one document together: two of the largest calls at once.
inline constexpr std::size_t kMaxUnfinishedBytes = std::size_t{256} << 20;
// Files one document's bytes replies keep open while it takes their pieces: far more than a page
// reads at once, and few enough that a page that never takes them cannot use up the program's
// file descriptors.
inline constexpr std::size_t kMaxHeldFiles = 16;

// Calls of one document whose bytes go to an operation as they come, at once. Each holds open
// files until its last piece; past this many, further calls get their bytes whole, as calls of
// operations that do not stream do, so that a page making thousands at once cannot take the
// program's file descriptors.
inline constexpr std::size_t kMaxOpenStreams = 16;

// The refusal texts the page's promise is rejected with.
std::string argument_too_long_text();
std::string too_much_unfinished_text();
std::string too_many_files_text();

// What a ByteStream hands the bytes to, one step at a time on the worker pool: never two steps
// at once, never out of order. Let go before finish() or fail(), it undoes what it did (a file
// half written goes) and leaves its call unanswered.
class ByteReceiver {
 public:
  virtual ~ByteReceiver() = default;
  // The first step, before any bytes: gets ready for them. A failure ends the stream with it.
  virtual Status open() = 0;
  // The next bytes, in order. A failure ends the stream with it.
  virtual Status take(std::string_view bytes) = 0;
  // Every announced byte was taken: completes the work and answers the call.
  virtual void finish() = 0;
  // The stream ended early: undoes what was done and rejects the call with `reason`.
  virtual void fail(const std::string& reason) = 0;
};

// Bytes a page sends apart from a call, after it, handed to the call's receiver as they come. The
// main thread adds the pieces (base64 texts, decoded on the worker); the worker pool runs the
// receiver's steps as a strand. A piece is acknowledged only once the receiver took it, so a page
// that waits for the acknowledgements makes the host hold only the few pieces it keeps under way.
class ByteStream : public std::enable_shared_from_this<ByteStream> {
 public:
  // Runs a task on the worker pool; false when the pool no longer takes any.
  using Spawn = std::function<bool(Task)>;
  // Answers one piece: none once it was taken, else the refusal. Called once, from any thread.
  using Ack = MoveOnlyFunction<void(std::optional<std::string> refusal)>;

  ByteStream(std::size_t announced, std::unique_ptr<ByteReceiver> receiver, Spawn spawn);
  ~ByteStream();
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Main thread, once: opens the receiver ahead of any piece.
  void start();
  // Main thread: the next piece, its base64 text viewed in storage that `owner` keeps until the
  // piece is taken. A piece past the announced count or not base64 ends the stream with the
  // refusal; a piece after the end is refused.
  void add(std::string_view base64, std::shared_ptr<const void> owner, Ack ack);
  // Any thread: ends the stream early: the receiver fails with `reason`, or, with none, is let go
  // (its call's document is gone). Nothing once the stream has ended or begun to finish.
  void cancel(std::optional<std::string> reason);

  std::size_t announced() const { return announced_; }
  // Any thread: whether the stream has finished or failed.
  bool ended() const;
  // Any thread: the base64 text of the pieces not taken yet.
  std::size_t queued_bytes() const;

 private:
  struct Piece {
    std::string_view text;
    std::shared_ptr<const void> owner;
    Ack ack;
  };
  // Worker: runs the receiver's steps while there are any; one run at a time.
  void run();
  // Whether a run must be started for new work: none is going. Holds mutex_.
  bool claim_run_locked();
  // Starts a run claimed by claim_run_locked(); when the pool takes none, the stream ends.
  void start_run();
  // In a run, or once no run can start: ends the stream and refuses the pieces still queued.
  void end(std::optional<std::string> reason);

  const std::size_t announced_;
  const Spawn spawn_;
  std::size_t received_ = 0;  // main thread

  mutable std::mutex mutex_;
  std::deque<Piece> queue_;
  std::size_t queued_bytes_ = 0;
  bool running_ = false;
  bool ended_ = false;
  std::optional<std::optional<std::string>> cancelled_;

  // The run's own.
  std::unique_ptr<ByteReceiver> receiver_;
  bool opened_ = false;
  std::size_t taken_ = 0;
  std::string decoded_;
};

// Not thread-safe: the bridge uses it on the main thread only.
class Transfers {
 public:
  // Whether the page may make the call `command`, and if not, the refusal text.
  using AccessCheck = std::function<std::optional<std::string>(std::string_view command)>;
  // Gets the bytes of a call, collected whole, or the reason they could not be.
  using Collected = MoveOnlyFunction<void(Result<std::string> bytes)>;

  ~Transfers();

  // The first piece of a call to `command`'s argument text, with the announced length of the
  // whole (a hint: the page's characters). The access check runs first, so a refused page makes
  // the host keep nothing. Gives the refusal text when the piece is not kept.
  std::optional<std::string> start(const std::string& id, const std::string& command,
                                   std::size_t announced_length, std::string_view piece,
                                   const AccessCheck& access);
  // A further piece of a text. A refusal drops the whole transfer.
  std::optional<std::string> add(const std::string& id, std::string_view piece);
  // The last piece of a text: the whole text, taken out. Fails when the transfer is unknown, is
  // another command's or bytes, or would grow past the limit.
  Result<std::string> finish(const std::string& id, std::string_view command,
                             std::string_view last_piece);

  // Bytes that a call announced, `announced` of them, which the page sends apart after the call:
  // collected into one buffer made for them, each piece decoded into place, and handed to `done`
  // when the last has come. Refused (with `done` given the refusal too) past the limits.
  std::optional<std::string> expect_bytes(const std::string& id, std::size_t announced,
                                          Collected done);
  // Whether the next call's bytes may go to a stream: fewer than kMaxOpenStreams are unfinished.
  bool may_stream();
  // The same, handed to `stream` (not started yet) as they come; it is started unless refused
  // (when it fails with the refusal).
  std::optional<std::string> expect_stream(const std::string& id,
                                           std::shared_ptr<ByteStream> stream);
  // A piece of the bytes `id`: its base64 text, in storage that `owner` keeps. `ack` is answered
  // once the piece was taken (at once for collected bytes), or with the refusal.
  void add_bytes(const std::string& id, std::string_view piece, std::shared_ptr<const void> owner,
                 ByteStream::Ack ack);

  // A new document starts afresh: unfinished transfers go, their streams let go of their calls.
  void clear();
  std::size_t held_bytes() const { return held_; }
  std::size_t count() const { return transfers_.size(); }

 private:
  enum class Kind { Text, Bytes, Stream };
  struct Transfer {
    std::string command;  // of a text
    std::string text;     // the text, or the bytes decoded
    Kind kind = Kind::Text;
    std::size_t held = 0;  // what it adds to held_: its text, or the room made for its bytes
    Collected done;        // bytes
    std::shared_ptr<ByteStream> stream;
  };
  // The transfer `id` of `command` and `kind`, or the reason it cannot be taken (it is dropped
  // then, unless unknown).
  Result<std::unordered_map<std::string, Transfer>::iterator> find_taken(const std::string& id,
                                                                         std::string_view command,
                                                                         Kind kind);
  // Refuses a piece that would take `text` or the document past a limit; drops the transfer then.
  std::optional<std::string> refuse_growth(const std::string& id, std::size_t current,
                                           std::size_t piece);
  // Refuses bytes announced for the transfer `id` that one call may not send, or a second start.
  std::optional<std::string> refuse_bytes(const std::string& id, std::size_t announced);
  // Forgets streams that have ended.
  void forget_ended();
  // What the document holds: the text and bytes kept, and the pieces its streams have not taken.
  std::size_t held_with_streams() const;
  // Drops the collected bytes `id`: `done` and `ack` get the refusal.
  void refuse_collected(const std::string& id, const std::string& refusal, ByteStream::Ack& ack);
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

  // Keeps `source`, a reply that is bytes alone, and gives the id under which the page asks for
  // their pieces: `piece_bytes` (a multiple of 3) bytes each, the last one shorter, which the page
  // may take in any order and several at once. Refused with too_many_files_text() when the
  // source keeps a file open and kMaxHeldFiles such replies are held already.
  Result<std::string> hold_bytes(std::shared_ptr<const ByteSource> source, std::size_t piece_bytes);
  // Where one piece of a bytes reply is; its reader reads and encodes it, on any thread.
  struct Piece {
    std::shared_ptr<const ByteSource> source;
    std::uint64_t offset = 0;
    std::size_t length = 0;
  };
  // The piece `index` of the bytes reply `id`. The reply is let go once each of its pieces was
  // taken, and at once when the page asks for a piece it took already or one past the end (no
  // page script does: whatever it holds is of no more use). None for those and for an unknown id.
  std::optional<Piece> bytes_piece(const std::string& id, std::size_t index);
  // Lets the bytes reply `id` go before all its pieces were taken: a piece could not be read, and
  // the page's call fails.
  void drop_bytes(const std::string& id);

  // A new document starts afresh.
  void clear();
  std::size_t held_bytes() const { return held_; }  // in memory; open files count nothing
  std::size_t held_files() const { return files_; }

 private:
  struct Held {
    std::string text;
    std::size_t sent = 0;
  };
  struct HeldBytes {
    std::shared_ptr<const ByteSource> source;
    std::size_t piece_bytes = 0;
    std::vector<bool> taken;
    std::size_t left = 0;  // pieces not taken yet
  };
  // Drops the bytes reply at `found`, with what it counted.
  void drop_bytes(std::unordered_map<std::string, HeldBytes>::iterator found);

  std::unordered_map<std::string, Held> replies_;
  std::unordered_map<std::string, HeldBytes> byte_replies_;
  std::size_t held_ = 0;
  std::size_t files_ = 0;
  std::uint64_t last_id_ = 0;
};

// The length of the longest start of `text` of at most `max_bytes` that ends between two UTF-8
// characters.
std::size_t utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace shell::gtk
