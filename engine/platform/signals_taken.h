// Taking over signals for a while, for code that must clean up before a signal ends the program
// (a temporary file, a progress line) or keep a signal from ending it (SIGXFSZ during a save).
#pragma once

#include <csignal>
#include <cstddef>

namespace quav {

// For as long as it lives, `handler` (or SIG_IGN) takes those of `signals` that would have their
// usual effect; a signal the program handles or ignores itself is left to it. The previous
// dispositions come back when it ends. `signals` must outlive it (a constant array, as a rule).
// Signal dispositions belong to the whole process: two of these taking the same signal at once
// must end in the reverse order of their start.
template <std::size_t N>
class SignalsTaken {
 public:
  SignalsTaken(const int (&signals)[N], void (*handler)(int)) : signals_(signals) {
    struct sigaction ours {};
    ours.sa_handler = handler;
    sigemptyset(&ours.sa_mask);
    for (std::size_t i = 0; i < N; ++i) {
      sigaction(signals_[i], nullptr, &previous_[i]);
      taken_[i] = (previous_[i].sa_flags & SA_SIGINFO) == 0 && previous_[i].sa_handler == SIG_DFL;
      if (taken_[i]) sigaction(signals_[i], &ours, nullptr);
    }
  }
  ~SignalsTaken() {
    for (std::size_t i = 0; i < N; ++i) {
      if (taken_[i]) sigaction(signals_[i], &previous_[i], nullptr);
    }
  }
  SignalsTaken(const SignalsTaken&) = delete;
  SignalsTaken& operator=(const SignalsTaken&) = delete;

 private:
  const int (&signals_)[N];
  struct sigaction previous_[N] = {};
  bool taken_[N] = {};
};

}  // namespace quav
