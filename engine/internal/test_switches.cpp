/*
 * Process-wide switches that tests turn on through scoped objects; the engine reads them with
 * relaxed loads. Each constructor swaps its value in and keeps what was there, and the destructor
 * puts that back, so nested scopes unwind in order. The out-of-memory switch is the exception: its
 * destructor resets to no failing stretch.
 */
#include "engine/internal/test_switches.h"

#include <atomic>
#include <new>

namespace quav::detail {
namespace {

std::atomic<CpuLevel> gCpuCap{CpuLevel::kAvx512};
std::atomic<FlattenChoice> gFlattenChoice{FlattenChoice::kMeasured};

// Set, or not (then the engine's own value holds).
struct SizeSwitch {
  std::atomic<bool> set{false};
  std::atomic<std::size_t> value{0};
};
SizeSwitch gListed;

// All ones, which no stretch index reaches, so Check never throws while this is stored.
constexpr std::size_t kNoStretch = ~std::size_t{0};
std::atomic<std::size_t> gFailingStretch{kNoStretch};
std::atomic<ScopedStretchOutOfMemory::When> gFailingWhen{ScopedStretchOutOfMemory::When::kRunning};

}  // namespace

ScopedCpuLevel::ScopedCpuLevel(CpuLevel most) : previous_(gCpuCap.exchange(most)) {}
ScopedCpuLevel::~ScopedCpuLevel() {
  gCpuCap.store(previous_);
}
CpuLevel CpuLevelCap() {
  return gCpuCap.load(std::memory_order_relaxed);
}

ScopedFlattenChoice::ScopedFlattenChoice(FlattenChoice choice)
    : previous_(gFlattenChoice.exchange(choice)) {}
ScopedFlattenChoice::~ScopedFlattenChoice() {
  gFlattenChoice.store(previous_);
}
FlattenChoice CurrentFlattenChoice() {
  return gFlattenChoice.load(std::memory_order_relaxed);
}

// Both the value and whether one was set are kept, so leaving a nested scope can return to the
// engine's own value.
ScopedListedPlaces::ScopedListedPlaces(std::size_t places)
    : previous_(gListed.value.exchange(places)), had_(gListed.set.exchange(true)) {}
ScopedListedPlaces::~ScopedListedPlaces() {
  gListed.value.store(previous_);
  gListed.set.store(had_);
}
std::size_t ListedAtMost(std::size_t usual) {
  return gListed.set.load(std::memory_order_relaxed) ? gListed.value.load(std::memory_order_relaxed)
                                                     : usual;
}

ScopedStretchOutOfMemory::ScopedStretchOutOfMemory(std::size_t k, When when) {
  gFailingWhen.store(when);
  gFailingStretch.store(k);
}
ScopedStretchOutOfMemory::~ScopedStretchOutOfMemory() {
  gFailingStretch.store(kNoStretch);
}
// Throws only when both the stretch and the moment match: with (2, kStarting), stretch 2 fails
// before its thread starts, but its running Check passes.
void ScopedStretchOutOfMemory::Check(std::size_t k, When when) {
  if (gFailingStretch.load(std::memory_order_relaxed) == k &&
      gFailingWhen.load(std::memory_order_relaxed) == when) {
    throw std::bad_alloc();
  }
}

}  // namespace quav::detail
