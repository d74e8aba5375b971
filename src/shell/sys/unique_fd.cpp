/*
 * Releases the descriptor that a UniqueFd owns, and writes whole buffers by looping over partial
 * writes.
 */
#include "shell/sys/unique_fd.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace shell {

void UniqueFd::reset(int fd) {
  // -1 means empty, so reset() with no argument just closes the held descriptor.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string system_error_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

Status write_all(int fd, std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::fail(system_error_text(errno));
    }
    // A write of zero bytes with data left would loop forever, so it fails as EIO.
    if (n == 0) return Status::fail(system_error_text(EIO));
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace shell
