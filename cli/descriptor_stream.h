// Writing to standard output and standard error: a stream buffer on a descriptor that keeps the
// system's reason for the first failed write, the descriptors a run writes to, and the failure
// of a write to `out`, which Run turns into "quav-scan: write error: ...".
#pragma once

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string_view>

namespace quav::cli {

// Writing to `out` failed; the boundary says so.
struct WriteFailure {};

// Flushes `out`: throws WriteFailure when writing to it failed.
void Flush(std::ostream& out);

// Writes `piece` to `out`; false when it failed.
bool WritePiece(std::ostream& out, std::string_view piece);

// Output through a descriptor, keeping the system's reason for the first failed write.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + kSize); }
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;
  ~DescriptorBuffer() override { Drain(); }

  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override { return Drain() ? 0 : -1; }

 private:
  static constexpr std::size_t kSize = std::size_t{64} << 10;

  bool Drain();
  bool WriteAll(const char* data, std::size_t length);

  int fd_;
  int error_ = 0;
  char buffer_[kSize];
};

// The descriptors behind standard output and standard error, -1 where the run writes to streams
// only, and whether standard error is a terminal (the progress line is drawn only there).
struct Descriptors {
  int out = -1;
  int err = -1;
  bool errorIsTerminal = false;
  // Standard output is on a terminal: the progress line then stays off while the list is
  // printed, which would be written through it.
  bool outputIsTerminal = false;
};

}  // namespace quav::cli
