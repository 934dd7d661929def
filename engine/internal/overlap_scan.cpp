#include "engine/internal/overlap_scan.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "engine/internal/test_switches.h"
#include "engine/internal/text_feeds.h"
#include "engine/parallel_parts.h"
#include "engine/platform/cores.h"
#include "engine/platform/input_file.h"
#include "engine/text_buffer.h"

namespace quav::detail {
namespace {

// Files from this size on are split into one stretch per core; each stretch is this long at least.
constexpr std::uint64_t kMinStretch = std::uint64_t{16} << 20;

// Where a buffer of the input stands, and what of it has been scanned. The buffer holds the bytes
// [start, start + size) of the input; the anchors before `done` have been handed to the scan.
// After each piece, everything up to `Reach()` bytes before the end is decided and scanned, and
// the bytes that no later anchor can reach are dropped from the front.
class OverlapBuffer {
 public:
  OverlapBuffer(std::uint64_t start, std::uint64_t first, std::size_t reach, std::size_t piece)
      : first_(start), start_(start), done_(first), reach_(reach), room_(4 * (piece + reach) + 64) {
    buffer_.Reserve(room_);
  }

  // Room for `n` more bytes at the end, returned; the caller writes there and calls Added.
  char* Make(std::size_t n) {
    if (buffer_.size() + n > buffer_.capacity()) {
      // Only what a later anchor may look at is kept.
      const std::uint64_t keepFrom = done_ > reach_ ? done_ - reach_ : 0;
      if (keepFrom > start_) {
        const auto drop =
            static_cast<std::size_t>(std::min<std::uint64_t>(keepFrom - start_, buffer_.size()));
        std::memmove(buffer_.data(), buffer_.data() + drop, buffer_.size() - drop);
        buffer_.Resize(buffer_.size() - drop);
        start_ += drop;
      }
      if (buffer_.size() + n > buffer_.capacity()) buffer_.Reserve(buffer_.size() + n + room_);
    }
    return buffer_.data() + buffer_.size();
  }
  void Added(std::size_t n) { buffer_.Resize(buffer_.size() + n); }
  // The buffer itself, with room for `n` more bytes, for a feed to append to.
  TextBuffer& Room(std::size_t n) {
    Make(n);
    return buffer_;
  }
  std::uint64_t end() const { return start_ + buffer_.size(); }

  // Scans the anchors up to `to` (no further than the buffer allows when more is to come).
  std::int64_t ScanTo(WindowScan& scan, std::uint64_t to, bool atInputStart, bool atInputEnd,
                      ResultList& found) {
    if (to <= done_) return 0;
    const Window window{buffer_.view(), start_, done_, to, atInputStart && start_ == first_,
                        atInputEnd};
    done_ = to;
    return scan.Scan(window, found);
  }
  // The last anchor that can be decided with the bytes there now, when more are to come.
  std::uint64_t Decided() const { return end() > reach_ ? end() - reach_ : 0; }

 private:
  TextBuffer buffer_;
  std::uint64_t first_;  // where the buffer began
  std::uint64_t start_;
  std::uint64_t done_;
  std::size_t reach_;
  std::size_t room_;
};

// One stretch of a regular file: the anchors in [from, to) of the bytes [begin, end), read from
// `reach` bytes before `from` to `reach` bytes after `to`. Only the bytes of [from, to) count as
// progress. A file that is shorter than it was ends where its bytes end.
std::int64_t ScanStretch(const OverlapRuleSet& rules, const StretchJob& job, std::uint64_t from,
                         std::uint64_t to, ResultList& found) {
  const std::size_t reach = rules.Reach();
  const std::uint64_t readFrom = from - std::min<std::uint64_t>(from - job.begin, reach);
  const std::uint64_t readTo = std::min<std::uint64_t>(job.end, to + reach);
  const std::size_t piece = std::max<std::size_t>(job.piece, 1);
  const std::unique_ptr<WindowScan> scan = rules.NewScan();
  OverlapBuffer buffer(readFrom, from, reach, piece);
  std::int64_t count = 0;
  const bool atStart = readFrom == job.begin;
  for (std::uint64_t at = readFrom; at < readTo;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, readTo - at));
    const std::size_t got = ReadAt(job.fd, buffer.Make(want), want, at);
    buffer.Added(got);
    const std::uint64_t ownFrom = std::max(at, from);
    const std::uint64_t ownTo = std::min(at + got, to);
    if (ownTo > ownFrom) {
      job.progress.Advance(ownTo - ownFrom);
    } else {
      job.progress.Tick();
    }
    at += got;
    if (got < want) break;
    count += buffer.ScanTo(*scan, std::min(to, buffer.Decided()), atStart, false, found);
  }
  const bool atEnd = buffer.end() >= job.end || buffer.end() < readTo;
  count += buffer.ScanTo(*scan, std::min(to, buffer.end()), atStart, atEnd, found);
  return count;
}

}  // namespace

std::size_t OverlapRuleSet::StretchesFor(std::uint64_t length, unsigned threads) const {
  if (threads == 0) {
    const unsigned cores = UsableCores();
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(length / kMinStretch, 1, cores));
  }
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, threads));
}

std::int64_t OverlapRuleSet::ScanFeed(TextFeed& feed, std::size_t piece, ResultList& found) const {
  piece = std::max<std::size_t>(piece, 1);
  const std::unique_ptr<WindowScan> scan = NewScan();
  OverlapBuffer buffer(0, 0, Reach(), piece);
  std::int64_t count = 0;
  while (feed.Append(buffer.Room(piece), piece)) {
    count += buffer.ScanTo(*scan, buffer.Decided(), true, false, found);
  }
  count += buffer.ScanTo(*scan, buffer.end(), true, true, found);
  return count;
}

bool OverlapRuleSet::ScanStretches(const StretchJob& job, ResultList& found,
                                   std::int64_t& count) const {
  struct Part {
    ResultList found;
    std::int64_t count = 0;
    std::exception_ptr error;
  };
  std::vector<Part> parts(job.parts);
  for (Part& part : parts) part.found = found.EmptyLike();
  std::vector<std::uint64_t> bounds;
  for (std::size_t k = 0; k <= job.parts; ++k) {
    bounds.push_back(job.begin + (job.end - job.begin) * k / job.parts);
  }
  const auto run = [&](std::size_t k) {
    try {
      ScopedStretchOutOfMemory::Check(k, ScopedStretchOutOfMemory::When::kRunning);
      parts[k].count = ScanStretch(*this, job, bounds[k], bounds[k + 1], parts[k].found);
    } catch (...) {
      parts[k].error = std::current_exception();
    }
  };
  const bool started = RunParts(
      job.parts, run,
      [](std::size_t k) {
        ScopedStretchOutOfMemory::Check(k, ScopedStretchOutOfMemory::When::kStarting);
      },
      [](std::size_t) {});
  if (!started) return false;
  for (Part& part : parts) {
    if (part.error && RanOutOfMemory(part.error)) return false;
  }
  for (Part& part : parts) {
    if (part.error) std::rethrow_exception(part.error);
  }
  for (Part& part : parts) {
    found.Merge(std::move(part.found));
    count += part.count;
  }
  return true;
}

}  // namespace quav::detail
