/*
 * Decides per stretch whether pieces are mapped or copied: the caller asks Mapped, then calls
 * Begin, which times the piece before by thread processor time per byte, then Read, which records
 * that piece's way and size; Begin fixes the choice once the trial ends.
 */
#include "engine/internal/read_way.h"

#include <time.h>

#include <algorithm>

#include "engine/internal/test_switches.h"

namespace quav::detail {

ReadWay::ReadWay(Clock clock, std::uint64_t length)
    : mappable_(length >= MapFilesFrom(kMapFilesFrom)), clock_(clock) {}

std::int64_t ReadWay::ThreadNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

bool ReadWay::Mapped() const {
  if (!mappable_) return false;
  switch (CurrentReadChoice()) {
    case ReadChoice::kMapped:
      return true;
    case ReadChoice::kCopied:
      return false;
    case ReadChoice::kMeasured:
      break;
  }
  if (pieces_ < kWarmUp) return true;
  // Trial pieces alternate, the even counts mapped: pieces 4, 6, 8 and 10 mapped, 5, 7, 9 and 11
  // copied.
  if (pieces_ < kWarmUp + kTimed) return (pieces_ - kWarmUp) % 2 == 0;
  return mapped_;
}

void ReadWay::Begin() {
  if (pieces_ < kWarmUp || pieces_ > kWarmUp + kTimed) return;
  const std::int64_t now = clock_();
  if (pieces_ > kWarmUp && lastBytes_ > 0) {
    int& n = timed_[lastMapped_];
    // A piece that could not be mapped counts as copied, so one way may get more than four
    // timings; the extra ones are dropped.
    if (n < kTimed / 2) {
      costs_[lastMapped_][n++] =
          static_cast<double>(now - began_) / static_cast<double>(lastBytes_);
    }
  }
  began_ = now;
  if (pieces_ < kWarmUp + kTimed) return;
  // A way that was never taken (a stretch that cannot be mapped) loses.
  const auto median = [&](int way) {
    double* c = costs_[way];
    const int n = timed_[way];
    std::sort(c, c + n);
    return n % 2 == 1 ? c[n / 2] : (c[n / 2 - 1] + c[n / 2]) / 2;
  };
  // The copy wins only under three quarters of the mapped median: copied 0.7 against mapped 1.0 ns
  // a byte gives 2.8 < 3, copied; 0.8 gives 3.2, mapped.
  mapped_ = timed_[1] > 0 && (timed_[0] == 0 || 4 * median(0) >= 3 * median(1));
  ++pieces_;  // the trial is over
}

void ReadWay::Read(bool mapped, std::size_t bytes) {
  if (pieces_ >= kWarmUp + kTimed) return;
  lastMapped_ = mapped;
  lastBytes_ = bytes;
  ++pieces_;
}

}  // namespace quav::detail
