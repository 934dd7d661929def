// Reading a source of bytes on a thread of its own, a few pieces ahead of its reader.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/stream_scan.h"

namespace quav::inputs {

// Reads another source on a thread of its own, a few pieces ahead of the reader, so that
// decompressing and scanning a large member run on two cores at once. Without a thread it reads
// in line. The source is never used by the reader's thread while this object lives.
class ReadAhead : public ByteSource {
 public:
  explicit ReadAhead(ByteSource& inner) : inner_(inner) {
    try {
      thread_ = std::thread([this] { Produce(); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }
  ~ReadAhead() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancel_ = true;
    }
    space_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  std::size_t Read(char* buffer, std::size_t size) override {
    if (inline_) return inner_.Read(buffer, size);
    if (size == 0) return 0;
    Piece& piece = pieces_[head_ % kPieces];
    if (offset_ == 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return filled_ > head_; });
    }
    if (piece.error) std::rethrow_exception(piece.error);
    if (piece.size == 0) return 0;  // the end: this piece stays, so later reads see it again
    const std::size_t n = std::min(size, piece.size - offset_);
    std::memcpy(buffer, piece.data.get() + offset_, n);
    offset_ += n;
    if (offset_ == piece.size) {
      offset_ = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++head_;
      }
      space_.notify_one();
    }
    return n;
  }

 private:
  static constexpr std::size_t kPieces = 4;
  static constexpr std::size_t kPieceSize = std::size_t{1} << 20;
  struct Piece {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::exception_ptr error;
  };

  void Produce() {
    for (std::uint64_t tail = 0;; ++tail) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        space_.wait(lock, [&] { return cancel_ || tail - head_ < kPieces; });
        if (cancel_) return;
      }
      Piece& piece = pieces_[tail % kPieces];
      piece.size = 0;
      try {
        if (!piece.data) piece.data.reset(new char[kPieceSize]);
        piece.size = inner_.Read(piece.data.get(), kPieceSize);
      } catch (...) {
        piece.error = std::current_exception();
      }
      const bool last = piece.size == 0 || piece.error;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        filled_ = tail + 1;
      }
      ready_.notify_one();
      if (last) return;
    }
  }

  ByteSource& inner_;
  Piece pieces_[kPieces];
  std::mutex mutex_;
  std::condition_variable ready_;  // a piece was filled
  std::condition_variable space_;  // a piece was given back, or cancel_
  std::uint64_t filled_ = 0;       // pieces filled so far
  std::uint64_t head_ = 0;         // pieces the reader is done with
  bool cancel_ = false;
  std::size_t offset_ = 0;  // into the reader's current piece; the reader's own
  bool inline_ = false;
  std::thread thread_;
};

}  // namespace quav::inputs
