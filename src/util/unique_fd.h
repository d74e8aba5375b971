// An owned file descriptor, and a write that takes all of the data.
#pragma once

#include <span>
#include <string>
#include <utility>

#include "shell/result.h"

namespace orsel {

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
shell::Status write_all(int fd, std::span<const char> data);

}  // namespace orsel
