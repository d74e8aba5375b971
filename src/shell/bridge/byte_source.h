// Bytes that a long reply hands out a piece at a time: held in memory, or read from an open file
// only when their piece is asked for, so that a file of many megabytes is never held whole and
// pieces are read and encoded on whichever thread asks. No GTK type; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "shell/result.h"
#include "shell/sys/unique_fd.h"

namespace shell {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // The number of bytes: a file's size when it was opened.
  virtual std::uint64_t size() const = 0;
  // Whether it keeps a file open, which is bounded per page where it is held.
  virtual bool holds_file() const = 0;
  // Any thread, several at once. Fills `out` with the bytes from `offset` on; fails with the
  // reason when there are not that many to read.
  virtual Status read(std::uint64_t offset, std::span<char> out) const = 0;
  // Any thread, several at once. The base64 text of the `length` bytes from `offset` on (fewer
  // where the source ends).
  virtual Result<std::string> base64_piece(std::uint64_t offset, std::size_t length) const;
};

// Any thread. Bytes kept in memory.
std::shared_ptr<const ByteSource> memory_bytes(std::string bytes);
// Any thread. The first `size` bytes of the open regular file `file`, read as they are asked
// for: a file that grows meanwhile is read up to `size`, one that shrinks fails the read with
// file_changed_text(`name`).
std::shared_ptr<const ByteSource> file_bytes(UniqueFd file, std::uint64_t size, std::string name);
// "<name>: the file changed while it was read".
std::string file_changed_text(const std::string& name);

// Any thread. All of the source's bytes at once.
Result<std::string> read_all(const ByteSource& source);

}  // namespace shell
