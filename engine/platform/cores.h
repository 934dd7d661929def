// How many threads this process should run: the cores it may use, the room under its memory
// limit. Internal to the engine.
#pragma once

#include <cstddef>

namespace quav::detail {

// The processors the process is allowed to run on (taskset, a container's cpuset), as nproc
// counts them; std::thread::hardware_concurrency() counts every processor of the machine, and
// more threads than the allowed ones only take turns and hold more memory. At least 1.
unsigned UsableCores();

// How many of `wanted` threads fit under the process's address-space limit (ulimit -v), each
// taking its stack and `bytesEach` more, with half the room left over for the rest of the work
// (the list of items grows while they run); `wanted` where there is no limit, at least 1.
// Threads that start and then run out of memory cannot simply be left to one thread: the C
// library keeps the stacks of ended threads for later ones, and that room is lost to the rest of
// the scan.
std::size_t ThreadsWithinAddressLimit(std::size_t wanted, std::size_t bytesEach);

}  // namespace quav::detail
