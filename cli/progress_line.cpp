#include "cli/progress_line.h"

#include <unistd.h>

#include <atomic>
#include <system_error>
#include <utility>

#include "cli/options.h"

namespace quav::cli {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The descriptor on which a progress line is shown, for the handler that erases it when a signal
// ends the program; -1 while none is.
std::atomic<int> gLineShownOn{-1};

extern "C" void EraseProgressLineAndEnd(int signal) {
  const int fd = gLineShownOn.load();
  if (fd >= 0) {
    const ssize_t ignored = write(fd, "\r\033[K", 4);
    (void)ignored;
  }
  // Back to the usual effect: the signal stays blocked until this handler returns, and is then
  // delivered again with its default action.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

ProgressLine::ProgressLine(std::ostream& err, std::chrono::milliseconds after, std::uint64_t from,
                           int fd)
    : err_(err), due_(std::chrono::steady_clock::now() + after), from_(from), fd_(fd) {
  try {
    waker_ = std::thread([this] { WakeWhenDue(); });
  } catch (const std::system_error&) {
    // Without a thread the line still shows at the next figures or step.
  }
}

ProgressLine::~ProgressLine() {
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  woken_.notify_all();
  if (waker_.joinable()) waker_.join();
  Pause();
  if (!caught_) return;
  gLineShownOn.store(-1);
  caught_.reset();
}

void ProgressLine::Label(std::string label) {
  const std::lock_guard lock(mutex_);
  label_ = std::move(label);
}

void ProgressLine::Update(const ScanControl& control) {
  const std::uint64_t total = control.Total();
  const std::uint64_t consumed = control.Consumed();
  std::string text = std::to_string(consumed / kMiB) + " MiB";
  if (total != 0) {
    text += " of " + std::to_string(total / kMiB) + " MiB (" +
            std::to_string(consumed * 100 / total) + "%)";
  }
  const std::lock_guard lock(mutex_);
  step_ = std::move(text);
  active_ = true;
  if ((total != 0 ? total : consumed) >= from_) big_ = true;
  DrawIfDue(false);
}

void ProgressLine::Step(std::string_view what) {
  const std::lock_guard lock(mutex_);
  step_ = what;
  active_ = true;
  DrawIfDue(true);
}

void ProgressLine::Pause() {
  const std::lock_guard lock(mutex_);
  active_ = false;
  if (!shown_) return;
  err_ << "\r\033[K" << std::flush;
  shown_ = false;
}

void ProgressLine::WakeWhenDue() {
  std::unique_lock lock(mutex_);
  woken_.wait_until(lock, due_, [this] { return ending_; });
  if (!ending_) DrawIfDue(true);
}

void ProgressLine::DrawIfDue(bool newStep) {
  if (!active_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!big_ && now < due_) return;
  if (shown_ && !newStep && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  if (!caught_) CatchEndingSignals();
  shown_ = true;
  err_ << '\r' << kProgram << ": " << label_ << ": " << step_ << "\033[K" << std::flush;
}

void ProgressLine::CatchEndingSignals() {
  if (fd_ < 0) return;
  gLineShownOn.store(fd_);
  caught_ = std::make_unique<SignalsTaken<std::size(kEndingSignals)>>(kEndingSignals,
                                                                      EraseProgressLineAndEnd);
}

}  // namespace quav::cli
