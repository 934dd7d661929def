// A source whose first bytes were read ahead to tell what it holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>

#include "cli/content_sniff.h"
#include "engine/stream_scan.h"

namespace quav::cli {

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
  // Whether the first bytes are those of mail; none when they could not be read.
  mail::MailFormat Mail() const {
    return error_ ? mail::MailFormat::kNone : AnnounceMail(head_, size_);
  }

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

}  // namespace quav::cli
