/*
 * Holds the pieces of chunked messages in both directions between a page and the host. Transfers
 * gathers the argument pieces of each call by id: start runs the access check and the size checks,
 * add appends further pieces, and finish or take_bytes moves the whole out. held_ is kept equal to
 * the sum of all stored pieces on every append, drop and take. HeldReplies keeps outgoing replies
 * and lets them go once fully sent. Text replies go out in order, cut between UTF-8 characters.
 * Byte replies go out as base64 pieces taken by index in any order. Both classes' clear resets
 * everything for a new document.
 */
#include "shell/gtk/transfers.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "shell/base64.h"

namespace shell::gtk {
namespace {

// A size the page announced is only a hint: when it cannot be had, the text grows as it comes.
void reserve(std::string& text, std::size_t size) {
  // reserve can throw length_error or bad_alloc. Swallowing the exception lets append grow the
  // text piece by piece instead.
  try {
    text.reserve(size);
  } catch (const std::exception&) {
  }
}

// What a piece adds: the text itself, or the bytes that its base64 text stands for, kept in
// `storage`; none when a piece of bytes is not base64.
std::optional<std::string_view> content_of(std::string_view piece, Transfers::Kind kind,
                                           std::optional<std::string>& storage) {
  if (kind == Transfers::Kind::Text) return piece;
  // The decoded bytes live in the caller's `storage`, so the returned view stays valid for as long
  // as the caller keeps it.
  storage = base64_decode(piece);
  if (!storage) return std::nullopt;
  return std::string_view(*storage);
}

constexpr const char* kNotBase64 = "malformed message: a piece of bytes is not base64";

}  // namespace

std::string argument_too_long_text() {
  return "the call's argument is too long: more than " + std::to_string(kMaxArgumentBytes) +
         " bytes of text";
}

std::string too_much_unfinished_text() {
  return "too many unfinished calls: this page already holds " +
         std::to_string(kMaxUnfinishedBytes) + " bytes of unfinished argument text";
}

std::optional<std::string> Transfers::start(const std::string& id, const std::string& command,
                                            std::size_t announced_length, std::string_view piece,
                                            const AccessCheck& access, Kind kind) {
  if (auto refusal = access(command)) return refusal;
  // A repeated start also drops the transfer already held under that id, so neither copy is kept.
  if (transfers_.contains(id)) {
    drop(id);
    return "malformed message: the transfer was already started";
  }
  // A text longer in characters is longer in bytes too: refused before any of it is kept.
  if (announced_length > kMaxArgumentBytes) return argument_too_long_text();
  std::optional<std::string> storage;
  const std::optional<std::string_view> content = content_of(piece, kind, storage);
  if (!content) return kNotBase64;
  // A new transfer starts from 0 bytes, but the piece still counts against the document-wide
  // total. On refusal, the drop finds nothing to remove.
  if (auto refusal = refuse_growth(id, 0, content->size())) return refusal;
  Transfer& transfer = transfers_[id];
  transfer.command = command;
  transfer.kind = kind;
  // The first piece tells the whole length: one allocation up front, since regrowing a text of
  // many megabytes copies it all on the main thread each time.
  reserve(transfer.text, std::max(announced_length, content->size()));
  transfer.text.append(*content);
  held_ += content->size();
  return std::nullopt;
}

std::optional<std::string> Transfers::add(const std::string& id, std::string_view piece,
                                          Kind kind) {
  auto found = transfers_.find(id);
  if (found == transfers_.end()) return "unknown transfer";
  // A piece of the wrong kind drops the whole transfer and gives back its bytes from held_.
  if (found->second.kind != kind) {
    drop(id);
    return "malformed message: a piece of another kind than its transfer";
  }
  std::optional<std::string> storage;
  const std::optional<std::string_view> content = content_of(piece, kind, storage);
  if (!content) {
    drop(id);
    return kNotBase64;
  }
  // When refuse_growth refuses, it has already dropped the transfer, so held_ stays in step.
  if (auto refusal = refuse_growth(id, found->second.text.size(), content->size())) return refusal;
  found->second.text.append(*content);
  held_ += content->size();
  return std::nullopt;
}

Result<std::unordered_map<std::string, Transfers::Transfer>::iterator> Transfers::find_taken(
    const std::string& id, std::string_view command, Kind kind) {
  auto found = transfers_.find(id);
  if (found == transfers_.end()) return Error{"unknown transfer"};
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

Result<std::string> Transfers::take_bytes(const std::string& id, std::string_view command) {
  auto found = find_taken(id, command, Kind::Bytes);
  if (!found) return found.error();
  std::string bytes = std::move(found.value()->second.text);
  // The moved-out size is exactly what was counted into held_ for this transfer.
  held_ -= bytes.size();
  transfers_.erase(found.value());
  return bytes;
}

Result<std::string> Transfers::finish(const std::string& id, std::string_view command,
                                      std::string_view last_piece) {
  auto taken = find_taken(id, command, Kind::Text);
  if (!taken) return taken.error();
  const auto found = taken.value();
  // The last piece is checked only against the per-call limit. It is never stored, because it is
  // appended to the text that is taken out at once.
  if (found->second.text.size() + last_piece.size() > kMaxArgumentBytes) {
    drop(id);
    return Result<std::string>::fail(argument_too_long_text());
  }
  std::string whole = std::move(found->second.text);
  // held_ is lowered before the last piece is appended, because it counted only the stored pieces.
  held_ -= whole.size();
  transfers_.erase(found);
  whole.append(last_piece);
  return whole;
}

void Transfers::clear() {
  transfers_.clear();
  held_ = 0;
}

std::optional<std::string> Transfers::refuse_growth(const std::string& id, std::size_t current,
                                                    std::size_t piece) {
  std::optional<std::string> refusal;
  // For example, 100 MiB already held for this call plus a 30 MiB piece exceeds 128 MiB and is too
  // long. A 10 MiB piece while the document holds 250 MiB exceeds 256 MiB in all.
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
  held_ -= found->second.text.size();
  transfers_.erase(found);
}

std::string HeldReplies::hold(std::string text) {
  // Ids are decimal numbers counted from "1". The counter is shared with hold_bytes, so no two
  // replies get the same id.
  std::string id = std::to_string(++last_id_);
  held_ += text.size();
  replies_[id] = Held{std::move(text), 0};
  return id;
}

std::optional<std::string> HeldReplies::next(const std::string& id, std::size_t max_bytes) {
  auto found = replies_.find(id);
  // A max_bytes of at least 5 leaves room for 4 bytes after the marker, the length of the longest
  // UTF-8 character.
  if (found == replies_.end() || max_bytes < 5) return std::nullopt;
  Held& reply = found->second;
  const std::string_view rest = std::string_view(reply.text).substr(reply.sent);
  // With max_bytes 10, a rest of 9 bytes is the last piece, ".", then 9 bytes. A rest of 10 bytes
  // is cut to "+" and at most 9 bytes.
  const bool last = rest.size() < max_bytes;
  std::size_t size = last ? rest.size() : utf8_prefix(rest, max_bytes - 1);
  if (size == 0) size = max_bytes - 1;  // not UTF-8 at all: any cut will do
  std::string piece;
  piece.reserve(size + 1);
  piece += last ? '.' : '+';
  piece.append(rest.substr(0, size));
  reply.sent += size;
  // An empty reply is sent as "." alone and let go at its first request.
  if (last) {
    held_ -= reply.text.size();
    replies_.erase(found);
  }
  return piece;
}

std::string HeldReplies::hold_bytes(std::string bytes, std::size_t piece_bytes) {
  std::string id = std::to_string(++last_id_);
  // The size is rounded down to a multiple of 3, with at least 3, so only the last piece's base64
  // can need padding. For example, 1000 becomes 999 and 2 becomes 3.
  piece_bytes = std::max<std::size_t>(piece_bytes / 3 * 3, 3);
  // Ceiling division: 2000 bytes in pieces of 999 gives 3 pieces, the last one 2 bytes long.
  const std::size_t pieces = (bytes.size() + piece_bytes - 1) / piece_bytes;
  held_ += bytes.size();
  byte_replies_[id] = HeldBytes{std::move(bytes), piece_bytes, std::vector<bool>(pieces), pieces};
  return id;
}

std::optional<std::string> HeldReplies::bytes_piece(const std::string& id, std::size_t index) {
  auto found = byte_replies_.find(id);
  if (found == byte_replies_.end()) return std::nullopt;
  HeldBytes& reply = found->second;
  if (index >= reply.taken.size() || reply.taken[index]) return std::nullopt;
  reply.taken[index] = true;
  // substr stops at the end of the bytes, which shortens the last piece.
  std::string piece = base64_encode(
      std::string_view(reply.bytes).substr(index * reply.piece_bytes, reply.piece_bytes));
  // The reply is freed when the last untaken piece goes, whatever order the pieces were taken in.
  if (--reply.left == 0) {
    held_ -= reply.bytes.size();
    byte_replies_.erase(found);
  }
  return piece;
}

void HeldReplies::clear() {
  replies_.clear();
  byte_replies_.clear();
  held_ = 0;
}

std::size_t utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  // For "aé" (bytes 61 C3 A9) with max_bytes 2, text[2] is the continuation byte A9. end then
  // steps back to 1, and the result is just "a".
  std::size_t end = max_bytes;
  // A byte 10xxxxxx continues the character before it: the cut goes before that character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return end;
}

}  // namespace shell::gtk
