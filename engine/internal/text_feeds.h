// Where the streaming scan's text comes from: the feeds that read an input piece by piece and
// flatten it into a chain's buffer. Internal to the engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/internal/flatten.h"
#include "engine/internal/flatten_around.h"
#include "engine/internal/scan_progress.h"
#include "engine/scan_types.h"
#include "engine/text_buffer.h"

namespace quav::detail {

// The end of a file whose size is not known.
inline constexpr std::uint64_t kToTheEnd = ~std::uint64_t{0};

// The most raw bytes a regular file's feed reads at a time when it flattens around a search word.
inline constexpr std::size_t kAroundRead = std::size_t{256} << 10;

// Where a chain's text comes from: each call appends the next flattened text to `buffer` (which
// has room for `piece` more bytes) and returns false once the text has ended.
class TextFeed {
 public:
  virtual ~TextFeed() = default;
  virtual bool Append(TextBuffer& buffer, std::size_t piece) = 0;

  // From now on, appends the raw bytes as they were read, unflattened, and lists no marks.
  void ReadRaw() { raw_ = true; }

  // From now on, lists in `at` the buffer position of every copy of `byte` that Append adds.
  void ListMarks(char byte, std::vector<std::size_t>* at) {
    markByte_ = byte;
    marks_ = at;
  }

  // Before the first Append: gives only the neighbourhoods of the one-byte search word `byte`
  // that passes read (see flatten_around.h; `start`, `back`, `ahead` as PassEngine::ReadsAround
  // gives them), unless the text is read raw or a test holds every piece to the whole text.
  // `positions`: the chain is asked where its passes begin, which then needs WholeOf and
  // GivenFrom.
  void FlattenAround(char byte, char start, std::size_t back, std::size_t ahead, bool positions) {
    if (raw_ || CurrentFlattenChoice() == FlattenChoice::kWhole) return;
    around_ = std::make_unique<AroundFlattener>(byte, start, back, ahead, positions);
  }
  // A position in the text given so far, in the whole flattened text; and back (see PositionMap).
  std::uint64_t WholeOf(std::uint64_t given) {
    return around_ != nullptr ? around_->map().WholeOf(given) : given;
  }
  std::uint64_t GivenFrom(std::uint64_t whole) {
    return around_ != nullptr ? around_->map().GivenFrom(whole) : whole;
  }

 protected:
  // Where the next `size` raw bytes are to be read: the free end of `buffer`, to be flattened in
  // place, or the feed's own buffer, from which only the neighbourhoods are flattened. `buffer`
  // has room then for what Prepare writes.
  char* RawRoom(TextBuffer& buffer, std::size_t size) {
    if (around_ == nullptr) return buffer.data() + buffer.size();
    buffer.Reserve(buffer.size() + size + around_->Extra());
    if (rawRoom_.size() < size) rawRoom_.resize(size);
    return rawRoom_.data();
  }
  // Flattens the `size` raw bytes read to RawRoom(buffer, size) onto the end of `buffer`, unless
  // the feed reads raw bytes; returns the length added (the caller resizes the buffer).
  std::size_t Prepare(TextBuffer& buffer, char* in, std::size_t size, FlattenState& state) {
    if (raw_) return size;
    if (around_ != nullptr) {
      return around_->Piece(buffer.data() + buffer.size(), in, size, state, MarksAt(buffer));
    }
    return FlattenPiece(in, in, size, state, MarksAt(buffer));
  }
  bool raw() const { return raw_; }
  bool around() const { return around_ != nullptr; }
  // How long the whole flattened text is so far, `given` the bytes appended so far.
  std::uint64_t WholeLength(std::uint64_t given) const {
    return around_ != nullptr ? around_->WholeLength() : given;
  }

  // The marks to list for text flattened to the end of `buffer`, or nullptr.
  const detail::ByteMarks* MarksAt(const TextBuffer& buffer) {
    if (marks_ == nullptr) return nullptr;
    current_ = detail::ByteMarks{markByte_, marks_, buffer.size()};
    return &current_;
  }

 private:
  bool raw_ = false;
  char markByte_ = '\0';
  std::vector<std::size_t>* marks_ = nullptr;
  detail::ByteMarks current_{};
  std::unique_ptr<AroundFlattener> around_;
  std::vector<char> rawRoom_;
};

// Reads up to `size` bytes of a FIFO, a pipe or a device into `out`, waiting for input at most
// 100 ms at a time so that a stop request is seen (Stopped is thrown) while the writer is silent;
// returns how many, 0 at the end. Throws quav::Error when the read fails.
std::size_t ReadWhenReady(int fd, char* out, std::size_t size, Progress& progress);

// The reader of a FIFO, a pipe or a device, with ReadWhenReady.
class DescriptorFeed : public TextFeed {
 public:
  DescriptorFeed(int fd, Progress& progress) : fd_(fd), progress_(progress) {}

  bool Append(TextBuffer& buffer, std::size_t piece) override;

 private:
  int fd_;
  Progress& progress_;
  FlattenState state_;
};

class SourceFeed : public TextFeed {
 public:
  SourceFeed(ByteSource& source, Progress& progress) : source_(source), progress_(progress) {}

  bool Append(TextBuffer& buffer, std::size_t piece) override;

 private:
  ByteSource& source_;
  Progress& progress_;
  FlattenState state_;
};

// The reader of one stretch of a regular file and of whatever follows it. It reads up to each
// later stretch's first byte exactly, so that it can tell where in its own text every later
// stretch begins; only the bytes of its own stretch count as progress. It reads no further than
// the size the file had when it was opened, so a file that grows meanwhile is read as it was.
class StretchFeed : public TextFeed {
 public:
  // `bounds` holds the raw offset of every stretch's first byte, then the end of the text.
  StretchFeed(int fd, const std::vector<std::uint64_t>& bounds, std::size_t own, bool ownStartsLine,
              Progress& progress, const std::atomic<bool>* discard = nullptr)
      : fd_(fd),
        discard_(discard),
        bounds_(bounds),
        own_(own),
        at_(bounds[own]),
        starts_(bounds.size(), kUnknown),
        progress_(progress) {
    state_.lineStart = ownStartsLine;
    starts_[own] = 0;
  }

  bool Append(TextBuffer& buffer, std::size_t piece) override;

  // Where stretch `k` begins in this feed's flattened text (the whole text, also where only
  // neighbourhoods are given), once the feed has read up to it.
  std::optional<std::uint64_t> StartOf(std::size_t k) const {
    if (k >= starts_.size() || starts_[k] == kUnknown) return std::nullopt;
    return starts_[k];
  }

 private:
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

  // The first bound (a later stretch's first byte, or the end) after the read position.
  std::size_t NextBound() const {
    std::size_t k = own_ + 1;
    while (k < bounds_.size() && bounds_[k] <= at_) ++k;
    return k;
  }

  int fd_;
  const std::atomic<bool>* discard_;
  const std::vector<std::uint64_t>& bounds_;
  std::size_t own_;
  std::uint64_t at_;
  std::uint64_t produced_ = 0;
  std::vector<std::uint64_t> starts_;
  Progress& progress_;
  FlattenState state_;
  bool ended_ = false;
};

}  // namespace quav::detail
