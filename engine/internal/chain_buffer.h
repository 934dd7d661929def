// The text one chain of passes works on while it arrives. Internal to the engine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "engine/text_buffer.h"

namespace quav::detail {

// A buffer that holds the part of a text that a later pass can still reach, and where the chain's
// tail stands in it. Positions come in two kinds: buffer positions (0 at the buffer's first
// byte, what the pass engine sees) and absolute ones (0 at the feed's first byte, what the owner
// of the chain is told, see Absolute).
//
// The protocol, for each pass that needs more text:
//   1. When Full(), KeepFrom(engine.KeepFrom(...)) drops the bytes before that position; the
//      engine is then told to Rebase by the number returned.
//   2. MakeRoom(), then the feed appends the next piece to text(), at most piece() bytes.
// and after each pass that moved on, SetTail(outcome.tail).
//
// Bytes may be dropped before the tail itself: they held nothing a pass can reach (the engine's
// KeepFrom sees to that), so the pass that starts at the buffer's first byte gives what it would
// give at the tail. The tail is then 0 and tailDropped() is set, and TailAbsolute() still tells
// where it truly began, which the meeting of chains needs (split_scan.h).
//
// Example, pieces of 4 bytes (the room is 4 * 4 + 64 = 80 bytes): after 81 bytes the buffer is
// full; with the tail at 70 and KeepFrom giving 60, bytes 0 to 59 go, the buffer holds the
// absolute bytes 60 to 80, base() is 60, tail() is 10 and Absolute(10) is 70. Had KeepFrom given
// 75, past the tail, tail() would be 0 with tailDropped() set and TailAbsolute() 70.
class ChainBuffer {
 public:
  // `piece`: the most bytes a feed appends at a time (at least 1). `atTextStart`: the feed's
  // first byte is the whole text's first character.
  ChainBuffer(std::size_t piece, bool atTextStart)
      : piece_(std::max<std::size_t>(piece, 1)), room_(4 * piece_ + 64), start_(atTextStart) {
    buffer_.Reserve(room_);
  }

  std::string_view view() const { return buffer_.view(); }
  // For the feed to append to.
  TextBuffer& text() { return buffer_; }
  std::size_t piece() const { return piece_; }
  // Whether view()[0] is the first character of the whole text.
  bool atTextStart() const { return start_; }

  std::size_t tail() const { return tail_; }
  bool tailDropped() const { return tailDropped_; }
  void SetTail(std::size_t tail) {
    tail_ = tail;
    tailDropped_ = false;
  }
  // Where the tail began, counted from the feed's first byte.
  std::uint64_t TailAbsolute() const { return tailDropped_ ? droppedTail_ : base_ + tail_; }

  // Where view()[0] stands, counted from the feed's first byte.
  std::uint64_t base() const { return base_; }
  std::uint64_t Absolute(std::size_t position) const { return base_ + position; }
  // The buffer position of an absolute one; 0 for one before the buffer.
  std::size_t Relative(std::uint64_t absolute) const {
    return absolute <= base_
               ? 0
               : static_cast<std::size_t>(std::min<std::uint64_t>(absolute - base_, SIZE_MAX));
  }

  // Whether the next piece would take the buffer past its room, so bytes should be dropped. The
  // room is kept apart from the buffer's capacity, which is rounded up to whole pages, so that
  // small pieces drop bytes as often as large ones.
  bool Full() const { return buffer_.size() + piece_ > room_; }

  // Drops the bytes before `keep` (clamped to the buffer) and returns how many were dropped.
  std::size_t KeepFrom(std::size_t keep) {
    keep = std::min(keep, buffer_.size());
    if (keep == 0) return 0;
    std::memmove(buffer_.data(), buffer_.data() + keep, buffer_.size() - keep);
    buffer_.Resize(buffer_.size() - keep);
    if (!tailDropped_ && tail_ < keep) {
      tailDropped_ = true;
      droppedTail_ = base_ + tail_;
    }
    tail_ = tail_ >= keep ? tail_ - keep : 0;
    base_ += keep;
    start_ = false;
    return keep;
  }

  // Makes room for the next piece. Growing once most of the buffer must be kept keeps the moves
  // linear in the text.
  void MakeRoom() {
    if (buffer_.size() + piece_ > room_ || buffer_.size() * 2 > room_) {
      room_ = std::max(room_ * 2, buffer_.size() + piece_);
      buffer_.Reserve(room_);
    }
  }

 private:
  TextBuffer buffer_;
  std::size_t piece_;
  std::size_t room_;
  bool start_;
  std::uint64_t base_ = 0;         // where buffer[0] stands in the feed's text
  std::size_t tail_ = 0;           // in the buffer; 0 when the true tail lies in dropped bytes
  bool tailDropped_ = false;       // and then this is set,
  std::uint64_t droppedTail_ = 0;  // and this is the true tail
};

}  // namespace quav::detail
