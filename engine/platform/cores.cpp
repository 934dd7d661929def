#include "engine/platform/cores.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace quav::detail {

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0) return static_cast<unsigned>(allowed);
  }
  // A machine with more processors than a cpu_set_t holds, or no affinity to be had.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace quav::detail
