// How many cores this process may run on. Internal to the engine.
#pragma once

namespace quav::detail {

// The processors the process is allowed to run on (taskset, a container's cpuset), as nproc
// counts them; std::thread::hardware_concurrency() counts every processor of the machine, and
// more threads than the allowed ones only take turns and hold more memory. At least 1.
unsigned UsableCores();

}  // namespace quav::detail
