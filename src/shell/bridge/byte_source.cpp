/*
 * Provides two ByteSource kinds behind one read interface: MemoryBytes over a string and FileBytes
 * over an open descriptor of a known size. memory_bytes and file_bytes build them. Both refuse a
 * read that would pass the size they were given. read_all and the shared base64_piece build on
 * read, while MemoryBytes encodes straight from its string without going through a buffer.
 */
#include "shell/bridge/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "shell/sys/base64.h"

namespace shell {
namespace {

class MemoryBytes final : public ByteSource {
 public:
  explicit MemoryBytes(std::string bytes) : bytes_(std::move(bytes)) {}

  std::uint64_t size() const override { return bytes_.size(); }
  bool holds_file() const override { return false; }

  Status read(std::uint64_t offset, std::span<char> out) const override {
    // The check subtracts instead of adding, so a large offset cannot overflow. An empty read at
    // exactly the end succeeds.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset)
      return Status::fail("a read past the end of the bytes");
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

  // Encoded from where the bytes are, without a copy in between.
  Result<std::string> base64_piece(std::uint64_t offset, std::size_t length) const override {
    if (offset > bytes_.size()) return Error{"a read past the end of the bytes"};
    // substr clips the length at the end, so a piece that runs past the end is encoded short
    // rather than refused.
    return base64_encode(std::string_view(bytes_).substr(offset, length));
  }

 private:
  const std::string bytes_;
};

class FileBytes final : public ByteSource {
 public:
  FileBytes(UniqueFd file, std::uint64_t size, std::string name)
      : file_(std::move(file)), size_(size), name_(std::move(name)) {}

  std::uint64_t size() const override { return size_; }
  bool holds_file() const override { return true; }

  // pread, so that several threads read pieces of the one descriptor at once.
  Status read(std::uint64_t offset, std::span<char> out) const override {
    // This is the same overflow-free bound as the memory read, checked against the size the file
    // was opened with.
    if (offset > size_ || out.size() > size_ - offset)
      return Status::fail(name_ + ": a read past the end of the file");
    std::size_t filled = 0;
    while (filled < out.size()) {
      // pread may return fewer bytes than asked, so the loop continues from where it stopped. An
      // EINTR interruption just asks again.
      const ssize_t n = ::pread(file_.get(), out.data() + filled, out.size() - filled,
                                static_cast<off_t>(offset + filled));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Status::fail(name_ + ": " + system_error_text(errno));
      // Reaching the end of the file before size_ bytes means the file got shorter after its size
      // was taken.
      if (n == 0) return Status::fail(file_changed_text(name_));
      filled += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  const UniqueFd file_;
  const std::uint64_t size_;
  const std::string name_;
};

}  // namespace

Result<std::string> ByteSource::base64_piece(std::uint64_t offset, std::size_t length) const {
  if (offset > size()) return Error{"a read past the end of the bytes"};
  // The length is clipped to what is left: offset 10 with length 64 on 20 bytes reads 10 bytes.
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size() - offset));
  // One buffer per thread, reused: fresh memory for every piece is slow to touch.
  thread_local std::string buffer;
  // The buffer is overwritten by the same thread's next piece; only its encoding is returned.
  buffer.resize(length);
  if (auto read_piece = read(offset, std::span<char>(buffer.data(), length)); !read_piece)
    return read_piece.error();
  return base64_encode(std::string_view(buffer.data(), length));
}

std::shared_ptr<const ByteSource> memory_bytes(std::string bytes) {
  return std::make_shared<MemoryBytes>(std::move(bytes));
}

std::shared_ptr<const ByteSource> file_bytes(UniqueFd file, std::uint64_t size, std::string name) {
  return std::make_shared<FileBytes>(std::move(file), size, std::move(name));
}

std::string file_changed_text(const std::string& name) {
  return name + ": the file changed while it was read";
}

Result<std::string> read_all(const ByteSource& source) {
  std::string bytes;
  // The whole size is read in one call. A FileBytes source that got shorter fails with
  // file_changed_text instead of giving a short result.
  bytes.resize(static_cast<std::size_t>(source.size()));
  if (auto read = source.read(0, std::span<char>(bytes.data(), bytes.size())); !read)
    return read.error();
  return bytes;
}

}  // namespace shell
