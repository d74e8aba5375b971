// The one owner of a file descriptor, and a write that takes all of the data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "shell/result.h"

namespace shell {

// Any thread; closes what it holds when it goes or takes another.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's description of an errno value, such as "No space left on device".
std::string system_error_text(int code);

// Any thread. Writes all of `data`, going on after short writes and interruptions; fails with the
// system's description of the error.
Status write_all(int fd, std::span<const char> data);
inline Status write_all(int fd, std::span<const uint8_t> data) {
  return write_all(fd, {reinterpret_cast<const char*>(data.data()), data.size()});
}

}  // namespace shell
