#include "engine/platform/read_way.h"

#include <time.h>

#include <atomic>

namespace quav::detail {
namespace {

std::atomic<ReadChoice> gChoice{ReadChoice::kMeasured};

std::int64_t ThreadNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

ScopedReadChoice::ScopedReadChoice(ReadChoice choice) : previous_(gChoice.exchange(choice)) {}

ScopedReadChoice::~ScopedReadChoice() {
  gChoice.store(previous_);
}

bool ReadWay::Mapped() const {
  switch (gChoice.load(std::memory_order_relaxed)) {
    case ReadChoice::kMapped:
      return true;
    case ReadChoice::kCopied:
      return false;
    case ReadChoice::kMeasured:
      break;
  }
  if (pieces_ < kWarmUp) return true;
  if (pieces_ < kWarmUp + kTimed) return (pieces_ - kWarmUp) % 2 == 0;
  return mapped_;
}

void ReadWay::Begin() {
  if (pieces_ < kWarmUp || pieces_ > kWarmUp + kTimed) return;
  const std::int64_t now = ThreadNanos();
  if (pieces_ > kWarmUp) {
    nanos_[lastMapped_] += now - began_;
    bytes_[lastMapped_] += lastBytes_;
  }
  began_ = now;
  if (pieces_ < kWarmUp + kTimed) return;
  // A way that was never taken (a stretch that cannot be mapped) loses. Copied costs less by
  // half when nanos[0] / bytes[0] < 1/2 * nanos[1] / bytes[1], compared without dividing.
  const auto cost = [&](int way, int other) {
    return static_cast<double>(nanos_[way]) * static_cast<double>(bytes_[other]);
  };
  mapped_ = bytes_[1] > 0 && (bytes_[0] == 0 || 2 * cost(0, 1) >= cost(1, 0));
  ++pieces_;  // the trial is over
}

void ReadWay::Read(bool mapped, std::size_t bytes) {
  if (pieces_ >= kWarmUp + kTimed) return;
  lastMapped_ = mapped;
  lastBytes_ = bytes;
  ++pieces_;
}

}  // namespace quav::detail
