#pragma once
#include <unistd.h>

namespace Veltrane {

// Owns a file descriptor (-1 when none) and closes it when it is replaced or destroyed. It reads
// as the descriptor, so system calls take it as they are.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  // Adopts `fd`, closing the descriptor held before.
  UniqueFd& operator=(int fd) {
    reset(fd);
    return *this;
  }

  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  int get() const { return fd_; }
  operator int() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace Veltrane
