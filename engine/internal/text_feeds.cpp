#include "engine/internal/text_feeds.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/error.h"
#include "engine/platform/input_file.h"

namespace quav::detail {
namespace {

constexpr int kPollMillis = 100;

}  // namespace

std::size_t ReadWhenReady(int fd, char* out, std::size_t size, Progress& progress) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, kPollMillis);
    if (ready < 0 && errno != EINTR) throw SystemInOutError(errno);
    if (ready <= 0) {
      progress.Tick();
      continue;
    }
    const ssize_t got = read(fd, out, size);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw SystemInOutError(errno);
    }
    return static_cast<std::size_t>(got);
  }
}

bool DescriptorFeed::Append(TextBuffer& buffer, std::size_t piece) {
  if (state_.stopped) return false;
  char* in = RawRoom(buffer, piece);
  const std::size_t got = ReadWhenReady(fd_, in, piece, progress_);
  if (got == 0) return false;
  buffer.Resize(buffer.size() + Prepare(buffer, in, got, state_));
  progress_.Advance(got);
  return !state_.stopped;
}

bool SourceFeed::Append(TextBuffer& buffer, std::size_t piece) {
  if (state_.stopped) return false;
  progress_.Tick();
  char* in = RawRoom(buffer, piece);
  const std::size_t got = source_.Read(in, piece);
  if (got == 0) return false;
  buffer.Resize(buffer.size() + Prepare(buffer, in, got, state_));
  progress_.Advance(got);
  return !state_.stopped;
}

bool StretchFeed::Append(TextBuffer& buffer, std::size_t piece) {
  if (state_.stopped || ended_) return false;
  if (discard_ != nullptr && discard_->load(std::memory_order_relaxed)) throw Discarded{};
  const std::size_t next = NextBound();
  if (next == bounds_.size()) return false;
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, bounds_[next] - at_));
  // Read around a search word, the raw bytes are copied to a buffer of the feed's own, small
  // enough to stay in the processor's cache while the neighbourhoods are flattened from it.
  if (around()) want = std::min(want, kAroundRead);
  // Read into the buffer's free end (pread) and flattened in place, while the piece is in the
  // processor's cache.
  char* in = RawRoom(buffer, want);
  const std::size_t got = ReadAt(fd_, in, want, at_);
  const std::size_t flat = Prepare(buffer, in, got, state_);
  buffer.Resize(buffer.size() + flat);
  produced_ += flat;
  const std::uint64_t ownEnd = bounds_[own_ + 1];
  if (at_ < ownEnd) {
    progress_.Advance(std::min<std::uint64_t>(got, ownEnd - at_));
  } else {
    progress_.Tick();
  }
  at_ += got;
  if (at_ == bounds_[next]) starts_[next] = WholeLength(produced_);
  // A short read: the file is shorter than it was, and its text ends here.
  if (got < want && bounds_.back() != kToTheEnd) progress_.NoteShrunk();
  if (got < want || at_ == bounds_.back()) ended_ = true;
  return !state_.stopped && !ended_;
}

}  // namespace quav::detail
