// The switches with which tests hold each way of the engine to the rules: the instruction level,
// how a text is flattened, how many places are listed, and a stretch that runs out of memory.
// Internal to the engine; nothing but tests turns them.
//
// Each switch is a scoped object: for as long as it lives, scans that start on any thread follow
// it, and the setting before comes back when it ends. One of each kind at a time, on the test's
// own thread. Without one the engine does what it would do anyway, at the cost of one relaxed
// load where it asks.
#pragma once

#include <cstddef>

#include "engine/internal/cpu_dispatch.h"

namespace quav::detail {

// The kernels use no level wider than `most` (see ActiveLevel).
class ScopedCpuLevel {
 public:
  explicit ScopedCpuLevel(CpuLevel most);
  ~ScopedCpuLevel();
  ScopedCpuLevel(const ScopedCpuLevel&) = delete;
  ScopedCpuLevel& operator=(const ScopedCpuLevel&) = delete;

 private:
  CpuLevel previous_;
};
// The widest level a ScopedCpuLevel allows; kAvx512 without one.
CpuLevel CpuLevelCap();

// How the streaming scan flattens a text with a one-byte search word (see AroundFlattener):
// kMeasured chooses by how much of the last piece the neighbourhoods covered; kAround and kWhole
// hold every piece to one way, kAlternating changes at every piece.
enum class FlattenChoice { kMeasured, kWhole, kAround, kAlternating };
class ScopedFlattenChoice {
 public:
  explicit ScopedFlattenChoice(FlattenChoice choice);
  ~ScopedFlattenChoice();
  ScopedFlattenChoice(const ScopedFlattenChoice&) = delete;
  ScopedFlattenChoice& operator=(const ScopedFlattenChoice&) = delete;

 private:
  FlattenChoice previous_;
};
FlattenChoice CurrentFlattenChoice();

// The list of a one-byte search word's places holds no more than `places` before the scan changes
// over to searching (0 makes it change over in the middle of short texts; see kListedAtMost).
class ScopedListedPlaces {
 public:
  explicit ScopedListedPlaces(std::size_t places);
  ~ScopedListedPlaces();
  ScopedListedPlaces(const ScopedListedPlaces&) = delete;
  ScopedListedPlaces& operator=(const ScopedListedPlaces&) = delete;

 private:
  std::size_t previous_;
  bool had_;
};
// The most places listed: `usual` without a ScopedListedPlaces.
std::size_t ListedAtMost(std::size_t usual);

// Stretch `k` of every file scanned in stretches runs out of memory, as its thread is made
// (kStarting) or once it runs (kRunning).
class ScopedStretchOutOfMemory {
 public:
  enum class When { kStarting, kRunning };
  explicit ScopedStretchOutOfMemory(std::size_t k, When when = When::kRunning);
  ~ScopedStretchOutOfMemory();
  ScopedStretchOutOfMemory(const ScopedStretchOutOfMemory&) = delete;
  ScopedStretchOutOfMemory& operator=(const ScopedStretchOutOfMemory&) = delete;

  // Called before the thread of stretch `k` is made, and by that thread as it starts: throws
  // std::bad_alloc where a test asks.
  static void Check(std::size_t k, When when);
};

}  // namespace quav::detail
