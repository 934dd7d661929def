// An open file descriptor owned by one object. Internal to the engine.
#pragma once

#include <unistd.h>

#include <utility>

namespace quav::detail {

// A descriptor that is closed on every way out, exceptions included; -1 holds none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the one held, if any, and holds `fd`.
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes now; false when the close reports an error (a network file system may report a
  // failed write only here).
  bool Close() { return close(Release()) == 0; }

 private:
  int fd_;
};

}  // namespace quav::detail
