// A regular file scanned in stretches, one thread each, whose chains of passes meet. Internal to
// the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/internal/scan_progress.h"
#include "engine/result_list.h"
#include "engine/scan_settings.h"

namespace quav::detail {

// How many stretches a regular file of `length` bytes is scanned in, for StreamOptions::threads
// `threads`.
std::size_t PartsFor(std::uint64_t length, unsigned threads, const TScanSettings& settings);

// Scans [begin, end) of the regular file `fd` in `parts` stretches, each on its own thread, and
// adds the items to `found` and their number to `count`. False when a thread could not be
// started or the stretches did not fit together: then `found` and `count` hold what they held
// partly filled, and the caller scans the file on one thread. Throws Stopped and the errors of
// reading.
bool ScanInStretches(int fd, std::uint64_t begin, std::uint64_t end, std::size_t parts,
                     const TScanSettings& settings, const KeyArray& keys, int keyCount,
                     std::size_t piece, Progress& progress, ResultList& found, std::int64_t& count);

}  // namespace quav::detail
