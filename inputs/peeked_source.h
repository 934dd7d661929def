// A source whose first bytes were read ahead to tell what it holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>

#include "engine/stream_scan.h"
#include "inputs/content_sniff.h"

namespace quav::inputs {

// A source whose first bytes (up to 512) were read ahead to tell what it holds; they are given
// first, then the rest. An error met while reading them is thrown by the first Read.
class PeekedSource : public ByteSource {
 public:
  explicit PeekedSource(ByteSource& inner) : inner_(inner) {
    try {
      for (std::size_t n;
           size_ < sizeof head_ &&
           (n = inner_.Read(reinterpret_cast<char*>(head_) + size_, sizeof head_ - size_)) != 0;) {
        size_ += n;
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  Announcement Announced() const { return AnnounceBytes(head_, size_); }
  // The first bytes, as many as could be read before the end or an error.
  const unsigned char* head() const { return head_; }
  std::size_t headSize() const { return size_; }
  // Whether reading the first bytes failed (the first Read then throws why).
  bool failed() const { return error_ != nullptr; }

  std::size_t Read(char* buffer, std::size_t size) override {
    if (at_ < size_) {
      const std::size_t n = std::min(size, size_ - at_);
      std::memcpy(buffer, head_ + at_, n);
      at_ += n;
      return n;
    }
    if (error_) std::rethrow_exception(error_);
    return inner_.Read(buffer, size);
  }

 private:
  ByteSource& inner_;
  unsigned char head_[512] = {};
  std::size_t size_ = 0;
  std::size_t at_ = 0;
  std::exception_ptr error_;
};

}  // namespace quav::inputs
