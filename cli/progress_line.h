// The progress line of a run on a terminal, and the handling of the signals that end the program
// while it is shown, so that the line never stays behind on the screen.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "engine/platform/signals_taken.h"
#include "engine/scan_types.h"

namespace quav::cli {

// The signals that end the program, which erase the line while it is shown.
inline constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The progress line of a run on a terminal: drawn once the run has lasted `after`, or at once
// for an input of `from` bytes or more, and kept up through each step (reading the inputs with
// their figures, then "sorting", "saving", "writing"); redrawn at most ten times a second. Pause
// erases it, and every message and the count line come after a Pause, so that it never stays
// among them. A thread of its own wakes when `after` has passed, so that a long step with no
// figures of its own (the sort) shows the line too. Where it is drawn on a descriptor (`fd`, -1
// for none), Ctrl-C and the other signals that end the program erase it too, unless the program
// handles or ignores them itself.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, std::chrono::milliseconds after, std::uint64_t from, int fd);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine();

  // The name the reading step shows: the input, or how many there are.
  void Label(std::string label);
  // The reading step's figures, from whichever scan thread reports them.
  void Update(const ScanControl& control);
  // A step without figures begins.
  void Step(std::string_view what);
  // Erases the line until the next step or figures.
  void Pause();

 private:
  void WakeWhenDue();

  // With the mutex held. A new step is drawn at once; new figures at most ten times a second.
  void DrawIfDue(bool newStep);

  void CatchEndingSignals();

  std::ostream& err_;
  const std::chrono::steady_clock::time_point due_;
  const std::uint64_t from_;
  const int fd_;
  std::mutex mutex_;
  std::condition_variable woken_;
  std::string label_;
  std::string step_;
  bool active_ = false;
  bool big_ = false;  // an input reached `from`: the line is due at once
  bool shown_ = false;
  bool ending_ = false;
  std::chrono::steady_clock::time_point drawn_;
  std::unique_ptr<SignalsTaken<std::size(kEndingSignals)>> caught_;
  std::thread waker_;
};

}  // namespace quav::cli
