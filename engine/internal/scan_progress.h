// Progress and stop of one streaming scan, shared by its threads. Internal to the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "engine/scan_types.h"

namespace quav::detail {

// Thrown inside a scan when a stop was requested; it never leaves the streaming scan.
struct Stopped {};
// Thrown inside a stretch's thread once its work can no longer be used.
struct Discarded {};

inline constexpr std::uint64_t kReportBytes = std::uint64_t{64} << 20;
inline constexpr auto kReportInterval = std::chrono::milliseconds(100);

// Progress and stop for one scan, shared by its threads.
class Progress {
 public:
  explicit Progress(const StreamOptions& options)
      : control_(options.control), callback_(options.onProgress) {}

  // Counts `bytes` of input as consumed, reports when a report is due, and throws Stopped once a
  // stop was requested.
  void Advance(std::uint64_t bytes) {
    if (control_ == nullptr) return;
    control_->Advance(bytes);
    mine_.fetch_add(bytes, std::memory_order_relaxed);
    sinceReport_.fetch_add(bytes, std::memory_order_relaxed);
    Tick();
  }

  // The same with no new input, for waits.
  void Tick() {
    if (control_ == nullptr) return;
    if (control_->StopRequested()) throw Stopped{};
    if (!callback_) return;
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::int64_t interval =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kReportInterval).count();
    if (sinceReport_.load(std::memory_order_relaxed) < kReportBytes &&
        now - lastReport_.load(std::memory_order_relaxed) < interval) {
      return;
    }
    // One report at a time; a thread that finds another reporting simply goes on.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    lastReport_.store(now, std::memory_order_relaxed);
    sinceReport_.store(0, std::memory_order_relaxed);
    callback_(*control_);
  }

  void AddTotal(std::uint64_t bytes) {
    if (control_ != nullptr) control_->AddTotal(bytes);
  }

  // Takes back what this scan counted, before it starts over another way.
  void Undo() {
    if (control_ == nullptr) return;
    const std::uint64_t mine = mine_.exchange(0);
    control_->Advance(~mine + 1);  // adding the two's complement subtracts
  }

  bool StopRequested() const { return control_ != nullptr && control_->StopRequested(); }

  // A regular file was found shorter than it was when the scan began.
  void NoteShrunk() { shrunk_.store(true, std::memory_order_relaxed); }
  bool Shrunk() const { return shrunk_.load(std::memory_order_relaxed); }

 private:
  ScanControl* control_;
  const std::function<void(const ScanControl&)>& callback_;
  std::atomic<std::uint64_t> mine_{0};
  std::atomic<std::uint64_t> sinceReport_{0};
  std::atomic<std::int64_t> lastReport_{0};
  std::atomic<bool> shrunk_{false};
  std::mutex mutex_;
};

}  // namespace quav::detail
