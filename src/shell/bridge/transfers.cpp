/*
 * Collects what a page sends in pieces and hands long replies back in pieces, keeping each call
 * and each document under fixed limits. Transfers, on the main thread, holds argument texts and
 * base64 byte pieces by transfer id: texts and collected bytes grow in one buffer reserved up
 * front, while streamed bytes go to a ByteStream. A ByteStream queues pieces under its mutex and
 * runs its receiver's steps on the worker pool, one run at a time, claimed through
 * claim_run_locked() and always closed by end() or finish(). HeldReplies hands back long texts cut
 * between UTF-8 characters, and byte replies as numbered pieces of a length divisible by 3.
 */
#include "shell/bridge/transfers.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "shell/bridge/reply_letters.h"
#include "shell/sys/base64.h"

namespace shell::gtk {
namespace {

// A size the page announced is only a hint: when it cannot be had, the text grows as it comes.
void reserve(std::string& text, std::size_t size) {
  // std::string::reserve throws length_error past max_size() or bad_alloc when memory cannot be
  // had; either one is swallowed and the capacity stays as it was, so later appends grow the text.
  try {
    text.reserve(size);
  } catch (const std::exception&) {
  }
}

constexpr const char* kNotBase64 = "malformed message: a piece of bytes is not base64";
constexpr const char* kPastAnnounced = "malformed message: more bytes than the call announced";
// Also the answer for a piece that comes after its stream ended or was cancelled, and for pieces
// no run took.
constexpr const char* kUnknownTransfer = "unknown transfer";

}  // namespace

std::string argument_too_long_text() {
  return "the call's argument is too long: more than " + std::to_string(kMaxArgumentBytes) +
         " bytes of text";
}

std::string too_much_unfinished_text() {
  return "too many unfinished calls: this page already holds " +
         std::to_string(kMaxUnfinishedBytes) + " bytes of unfinished argument text";
}

// --- ByteStream ----------------------------------------------------------------------------------

ByteStream::ByteStream(std::size_t announced, std::unique_ptr<ByteReceiver> receiver, Spawn spawn)
    : announced_(announced), spawn_(std::move(spawn)), receiver_(std::move(receiver)) {}

// Only pieces that no run could take are left; their pages hear that the stream is gone.
ByteStream::~ByteStream() {
  // Each ack runs here with no lock held, on whichever thread lets go of the last reference to the
  // stream.
  for (Piece& piece : queue_) piece.ack(kUnknownTransfer);
}

void ByteStream::start() {
  {
    std::lock_guard lock(mutex_);
    // The run is spawned only after the lock is released: a failed spawn calls end(), which takes
    // mutex_ again, and std::mutex is not recursive.
    if (!claim_run_locked()) return;
  }
  start_run();
}

void ByteStream::add(std::string_view base64, std::shared_ptr<const void> owner, Ack ack) {
  std::optional<std::string> refusal;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // received_ counts decoded bytes as they are queued, not as they are taken. For example, with
    // 10 announced and 8 received, a piece that decodes to 4 makes 12, which is refused with
    // kPastAnnounced.
    const std::optional<std::size_t> size = base64_decoded_size(base64);
    if (ended_ || cancelled_) {
      refusal = kUnknownTransfer;
    } else if (!size || received_ + *size > announced_) {
      refusal = size ? kPastAnnounced : kNotBase64;
      // The offending piece is not queued; the run wakes to see cancelled_ and fails the receiver
      // with the same refusal this piece gets.
      cancelled_ = refusal;
      wake = claim_run_locked();
    } else {
      received_ += *size;
      queued_bytes_ += base64.size();
      queue_.push_back(Piece{base64, std::move(owner), std::move(ack)});
      wake = claim_run_locked();
    }
  }
  if (wake) start_run();
  // The refusal is acked after the run is spawned and outside the lock, so the ack may call back
  // into the stream.
  if (refusal) ack(std::move(refusal));
}

void ByteStream::cancel(std::optional<std::string> reason) {
  {
    std::lock_guard lock(mutex_);
    // The first reason wins; a later cancel, or one after finishing began, changes nothing.
    if (ended_ || cancelled_) return;
    cancelled_ = std::move(reason);
    // A run already going sees cancelled_ at the top of its next loop; otherwise a run is started
    // so the receiver is failed on the worker, not on the caller's thread.
    if (!claim_run_locked()) return;
  }
  start_run();
}

bool ByteStream::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::size_t ByteStream::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

bool ByteStream::claim_run_locked() {
  // A run that is going picks up newly queued pieces in its own loop, so a second run is never
  // needed.
  if (running_ || ended_) return false;
  running_ = true;
  return true;
}

void ByteStream::start_run() {
  // The task keeps the stream alive until the run returns; shared_from_this() needs the stream to
  // be owned by a shared_ptr.
  if (spawn_([self = shared_from_this()] { self->run(); })) return;
  // The program is ending: nothing will take the pieces, and the receiver undoes its work.
  end(std::string("the program is ending"));
}

void ByteStream::run() {
  for (;;) {
    // The outer optional says whether the stream was cancelled; the inner one holds the reason, or
    // none when the receiver is only let go.
    std::optional<std::optional<std::string>> cancelled;
    std::optional<Piece> piece;
    bool finishing = false;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) {
        cancelled = cancelled_;
      } else if (opened_ && queue_.empty()) {
        // All pieces queued so far are taken but bytes are still due: the run stops and the next
        // add() claims a new one. For example, with 10 announced and 6 taken, the run waits for
        // more pieces.
        if (taken_ != announced_) {
          running_ = false;
          return;
        }
        // From here on the stream cannot be cancelled: its work is done but for completing it.
        ended_ = true;
        // With 0 announced, the first run opens the receiver and comes straight here.
        finishing = true;
      } else if (opened_) {
        piece = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= piece->text.size();
      }
    }
    if (cancelled) return end(std::move(*cancelled));
    // The first step of the first run opens the receiver even with an empty queue; continue then
    // re-checks for a cancel before any piece is taken.
    if (!opened_) {
      opened_ = true;
      if (Status opened = receiver_->open(); !opened) return end(opened.error().message);
      continue;
    }
    if (finishing) {
      // finish() comes before reset(), so the receiver completes its work instead of undoing it on
      // release.
      receiver_->finish();
      receiver_.reset();
      return;
    }
    // decoded_ is reused, keeping its capacity from one piece to the next.
    decoded_.clear();
    const bool decoded = base64_decode_append(piece->text, decoded_);
    // The page's storage is released before the receiver's step, which may take long.
    piece->owner.reset();  // the text is let go as soon as it is read
    if (!decoded) {
      piece->ack(kNotBase64);
      return end(std::string(kNotBase64));
    }
    if (Status took = receiver_->take(decoded_); !took) {
      piece->ack(took.error().message);
      // This piece gets the error directly; end() gives the same reason to every piece still
      // queued.
      return end(took.error().message);
    }
    // taken_ grows only after a successful take, so taken_ == announced_ means the receiver has
    // every byte.
    taken_ += decoded_.size();
    piece->ack(std::nullopt);
  }
}

void ByteStream::end(std::optional<std::string> reason) {
  std::deque<Piece> left;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    running_ = false;
    // The queue is swapped out under the lock, and its pieces are acked after it is released.
    left = std::exchange(queue_, {});
    queued_bytes_ = 0;
  }
  if (receiver_) {
    // With no reason, the receiver is only let go: by its contract it undoes its work and leaves
    // its call unanswered.
    if (reason) receiver_->fail(*reason);
    receiver_.reset();
  }
  for (Piece& piece : left) {
    piece.owner.reset();
    piece.ack(reason.value_or(kUnknownTransfer));
  }
}

// --- Transfers -----------------------------------------------------------------------------------

Transfers::~Transfers() {
  clear();
}

std::optional<std::string> Transfers::start(const std::string& id, const std::string& command,
                                            std::size_t announced_length, std::string_view piece,
                                            const AccessCheck& access) {
  if (auto refusal = access(command)) return refusal;
  // A second start with the same id drops the transfer already held under it, too.
  if (transfers_.contains(id)) {
    drop(id);
    return "malformed message: the transfer was already started";
  }
  // A text longer in characters is longer in bytes too: refused before any of it is kept.
  if (announced_length > kMaxArgumentBytes) return argument_too_long_text();
  // With current 0, only this piece is counted against the call limit, and against held_ for the
  // document.
  if (auto refusal = refuse_growth(id, 0, piece.size())) return refusal;
  Transfer& transfer = transfers_[id];
  transfer.command = command;
  // The first piece tells the whole length: one allocation up front, since regrowing a text of
  // many megabytes copies it all on the main thread each time.
  reserve(transfer.text, std::max(announced_length, piece.size()));
  transfer.text.append(piece);
  transfer.held = piece.size();
  held_ += piece.size();
  return std::nullopt;
}

std::optional<std::string> Transfers::add(const std::string& id, std::string_view piece) {
  auto found = transfers_.find(id);
  // An unknown id drops nothing; it may be a transfer that was dropped already.
  if (found == transfers_.end()) return kUnknownTransfer;
  if (found->second.kind != Kind::Text) {
    drop(id);
    return "malformed message: a piece of another kind than its transfer";
  }
  if (auto refusal = refuse_growth(id, found->second.text.size(), piece.size())) return refusal;
  found->second.text.append(piece);
  found->second.held += piece.size();
  held_ += piece.size();
  return std::nullopt;
}

Result<std::unordered_map<std::string, Transfers::Transfer>::iterator> Transfers::find_taken(
    const std::string& id, std::string_view command, Kind kind) {
  auto found = transfers_.find(id);
  if (found == transfers_.end()) return Error{kUnknownTransfer};
  if (found->second.command != command) {
    drop(id);
    return Error{"malformed message: the transfer is another command's"};
  }
  if (found->second.kind != kind) {
    drop(id);
    return Error{"malformed message: the transfer is of another kind"};
  }
  return found;
}

Result<std::string> Transfers::finish(const std::string& id, std::string_view command,
                                      std::string_view last_piece) {
  auto taken = find_taken(id, command, Kind::Text);
  if (!taken) return taken.error();
  const auto found = taken.value();
  // The last piece is checked against the call limit here, not through refuse_growth, so the
  // document limit does not apply to it.
  if (found->second.text.size() + last_piece.size() > kMaxArgumentBytes) {
    drop(id);
    return Result<std::string>::fail(argument_too_long_text());
  }
  // For texts, held equals the text's size, so taking it out gives back exactly what it added to
  // held_.
  std::string whole = std::move(found->second.text);
  held_ -= found->second.held;
  transfers_.erase(found);
  whole.append(last_piece);
  return whole;
}

void Transfers::forget_ended() {
  std::erase_if(transfers_, [](const auto& entry) {
    // Each erased entry drops one shared_ptr; a stream still running keeps itself alive through
    // its task.
    return entry.second.kind == Kind::Stream && entry.second.stream->ended();
  });
}

bool Transfers::may_stream() {
  forget_ended();
  // Only streams that have not ended count; text and collected byte transfers never limit
  // streaming.
  return std::count_if(transfers_.begin(), transfers_.end(), [](const auto& entry) {
           return entry.second.kind == Kind::Stream;
         }) < static_cast<std::ptrdiff_t>(kMaxOpenStreams);
}

std::optional<std::string> Transfers::refuse_bytes(const std::string& id, std::size_t announced) {
  forget_ended();
  // Run after forget_ended(), so the id of an ended stream may be used again.
  if (transfers_.contains(id)) return "malformed message: the transfer was already started";
  if (announced > kMaxArgumentBytes) return argument_too_long_text();
  return std::nullopt;
}

std::optional<std::string> Transfers::expect_bytes(const std::string& id, std::size_t announced,
                                                   Collected done) {
  std::optional<std::string> refusal = refuse_bytes(id, announced);
  if (!refusal && held_with_streams() + announced > kMaxUnfinishedBytes)
    refusal = too_much_unfinished_text();
  if (refusal) {
    // done hears the refusal as well as the caller, so the call is always answered.
    done(Error{*refusal});
    return refusal;
  }
  // Nothing is kept for zero bytes, so a later piece for this id gets kUnknownTransfer.
  if (announced == 0) {
    done(std::string());
    return std::nullopt;
  }
  Transfer& transfer = transfers_[id];
  transfer.kind = Kind::Bytes;
  // Made once for all of them, so that no piece copies what came before it; the memory is
  // touched only as the pieces are decoded into it.
  reserve(transfer.text, announced);
  // The whole announced count is reserved against the document limit before any piece comes, and
  // it also marks when collection is complete.
  transfer.held = announced;
  transfer.done = std::move(done);
  held_ += announced;
  return std::nullopt;
}

std::optional<std::string> Transfers::expect_stream(const std::string& id,
                                                    std::shared_ptr<ByteStream> stream) {
  if (auto refusal = refuse_bytes(id, stream->announced())) {
    // A refused stream is never started: cancel() claims a run that fails the receiver with the
    // refusal on the worker.
    stream->cancel(*refusal);
    return refusal;
  }
  Transfer& transfer = transfers_[id];
  transfer.kind = Kind::Stream;
  transfer.stream = std::move(stream);
  transfer.stream->start();
  return std::nullopt;
}

void Transfers::add_bytes(const std::string& id, std::string_view piece,
                          std::shared_ptr<const void> owner, ByteStream::Ack ack) {
  auto found = transfers_.find(id);
  if (found == transfers_.end()) return ack(kUnknownTransfer);
  Transfer& transfer = found->second;
  if (transfer.kind == Kind::Text) {
    drop(id);
    return ack("malformed message: a piece of another kind than its transfer");
  }
  if (transfer.kind == Kind::Stream) {
    // A page that sends without waiting for the acknowledgements is held to the same bound as
    // the texts it could send instead.
    if (held_with_streams() + piece.size() > kMaxUnfinishedBytes) {
      transfer.stream->cancel(too_much_unfinished_text());
      transfers_.erase(found);
      return ack(too_much_unfinished_text());
    }
    // held_ stays unchanged: a stream's pieces count only while they are queued.
    return transfer.stream->add(piece, std::move(owner), std::move(ack));
  }
  const std::optional<std::size_t> size = base64_decoded_size(piece);
  if (!size) return refuse_collected(id, kNotBase64, ack);
  // For example, with 10 announced and 9 decoded, a piece that decodes to 3 makes 12 and is
  // refused.
  if (transfer.text.size() + *size > transfer.held)
    return refuse_collected(id, kPastAnnounced, ack);
  // Decoded straight into the reserved buffer, after what earlier pieces left there.
  if (!base64_decode_append(piece, transfer.text)) return refuse_collected(id, kNotBase64, ack);
  // The piece is acked before done runs, so the page hears its piece was taken before the call is
  // answered.
  ack(std::nullopt);
  if (transfer.text.size() < transfer.held) return;
  std::string bytes = std::move(transfer.text);
  Collected done = std::move(transfer.done);
  held_ -= transfer.held;
  // The entry is erased before done runs, so done may use this object again without touching a
  // stale iterator.
  transfers_.erase(found);
  done(std::move(bytes));
}

void Transfers::refuse_collected(const std::string& id, const std::string& refusal,
                                 ByteStream::Ack& ack) {
  auto found = transfers_.find(id);
  // id must be present, since found is used unchecked; done is moved out because drop() erases the
  // entry that holds it.
  Collected done = std::move(found->second.done);
  drop(id);
  done(Error{refusal});
  ack(refusal);
}

void Transfers::clear() {
  for (auto& [id, transfer] : transfers_) {
    // With no reason, each receiver undoes its work and leaves its call unanswered.
    if (transfer.stream) transfer.stream->cancel(std::nullopt);
  }
  transfers_.clear();
  held_ = 0;
}

std::size_t Transfers::held_with_streams() const {
  std::size_t held = held_;
  for (const auto& [id, transfer] : transfers_) {
    if (transfer.stream) held += transfer.stream->queued_bytes();
  }
  return held;
}

std::optional<std::string> Transfers::refuse_growth(const std::string& id, std::size_t current,
                                                    std::size_t piece) {
  std::optional<std::string> refusal;
  if (current + piece > kMaxArgumentBytes) {
    refusal = argument_too_long_text();
  } else if (held_ + piece > kMaxUnfinishedBytes) {
    refusal = too_much_unfinished_text();
  }
  if (refusal) drop(id);
  return refusal;
}

void Transfers::drop(const std::string& id) {
  auto found = transfers_.find(id);
  if (found == transfers_.end()) return;
  held_ -= found->second.held;
  // A stream loses its receiver with no answer for the call; held is 0 for streams, so held_ is
  // unchanged.
  if (found->second.stream) found->second.stream->cancel(std::nullopt);
  transfers_.erase(found);
}

std::string too_many_files_text() {
  return "too many files being read: this page already reads " + std::to_string(kMaxHeldFiles) +
         " files whose bytes it has not taken";
}

std::string HeldReplies::hold(std::string text) {
  // One counter serves text and byte replies, so ids in the two maps never clash; the first id is
  // "1".
  std::string id = std::to_string(++last_id_);
  held_ += text.size();
  replies_[id] = Held{std::move(text), 0};
  return id;
}

std::optional<std::string> HeldReplies::next(const std::string& id, std::size_t max_bytes) {
  auto found = replies_.find(id);
  // Below 5, a piece has no room for its letter and one four-byte UTF-8 character.
  if (found == replies_.end() || max_bytes < 5) return std::nullopt;
  Held& reply = found->second;
  const std::string_view rest = std::string_view(reply.text).substr(reply.sent);
  // Last when the rest fits in max_bytes - 1. For example, with max_bytes 5 and 4 bytes left, the
  // piece is '.' plus 4 bytes. An empty text gives '.' alone and is dropped.
  const bool last = rest.size() < max_bytes;
  std::size_t size = last ? rest.size() : utf8_prefix(rest, max_bytes - 1);
  // utf8_prefix gives 0 only when continuation bytes run back to the start of rest.
  if (size == 0) size = max_bytes - 1;  // not UTF-8 at all: any cut will do
  std::string piece;
  piece.reserve(size + 1);
  piece += last ? reply_letter::kLastPiece : reply_letter::kMorePiece;
  piece.append(rest.substr(0, size));
  reply.sent += size;
  if (last) {
    held_ -= reply.text.size();
    replies_.erase(found);
  }
  return piece;
}

Result<std::string> HeldReplies::hold_bytes(std::shared_ptr<const ByteSource> source,
                                            std::size_t piece_bytes) {
  const bool file = source->holds_file();
  if (file && files_ >= kMaxHeldFiles) return Error{too_many_files_text()};
  std::string id = std::to_string(++last_id_);
  // A multiple of 3 makes every piece but the last encode to base64 without padding. For example,
  // 1000 becomes 999, and 2 becomes 3.
  piece_bytes = std::max<std::size_t>(piece_bytes / 3 * 3, 3);
  // Rounds up: 2000 bytes in pieces of 999 make 3 pieces. An empty source has 0 pieces, and any
  // request for one drops it.
  const auto pieces = static_cast<std::size_t>((source->size() + piece_bytes - 1) / piece_bytes);
  if (file)
    ++files_;
  else
    held_ += static_cast<std::size_t>(source->size());
  byte_replies_[id] = HeldBytes{std::move(source), piece_bytes, std::vector<bool>(pieces), pieces};
  return id;
}

std::optional<HeldReplies::Piece> HeldReplies::bytes_piece(const std::string& id,
                                                           std::size_t index) {
  auto found = byte_replies_.find(id);
  if (found == byte_replies_.end()) return std::nullopt;
  HeldBytes& reply = found->second;
  // Out of range or repeated: the whole reply is dropped.
  if (index >= reply.taken.size() || reply.taken[index]) {
    drop_bytes(found);
    return std::nullopt;
  }
  reply.taken[index] = true;
  // Computed in 64 bits so a large file's offset does not overflow a 32-bit size_t.
  const std::uint64_t offset = std::uint64_t{index} * reply.piece_bytes;
  Piece piece{reply.source, offset,
              static_cast<std::size_t>(
                  std::min<std::uint64_t>(reply.piece_bytes, reply.source->size() - offset))};
  // The returned Piece holds its own shared_ptr, so the source stays readable after the reply is
  // dropped.
  if (--reply.left == 0) drop_bytes(found);
  return piece;
}

void HeldReplies::drop_bytes(const std::string& id) {
  auto found = byte_replies_.find(id);
  if (found != byte_replies_.end()) drop_bytes(found);
}

void HeldReplies::drop_bytes(std::unordered_map<std::string, HeldBytes>::iterator found) {
  const ByteSource& source = *found->second.source;
  // Undoes exactly what hold_bytes counted: a file in files_, memory bytes in held_.
  if (source.holds_file())
    --files_;
  else
    held_ -= static_cast<std::size_t>(source.size());
  byte_replies_.erase(found);
}

void HeldReplies::clear() {
  replies_.clear();
  byte_replies_.clear();
  held_ = 0;
  files_ = 0;
}

std::size_t utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  std::size_t end = max_bytes;
  // A byte 10xxxxxx continues the character before it: the cut goes before that character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return end;
}

}  // namespace shell::gtk
