// A regular file scanned in stretches, one thread each, whose chains of passes meet. Internal to
// the engine.
//
// Every pass starts where the one before left the tail, so a stretch's thread cannot know where
// the first pass of the whole text that falls in its stretch begins. It starts a chain of its own
// at its stretch's first byte, and notes where each of its first passes began (and the items they
// cut). The chain from the stretch before, running on into this stretch's bytes, meets this chain
// once one of its passes begins exactly where one of the noted passes began: from that pass on
// the two chains are the same chain, so everything this stretch found from that pass on is the
// rest of the scan, and the earlier chain stops there. A chain that goes past every noted pass of
// the next stretch without meeting it gives up on that stretch (whose work is discarded) and runs
// on through it towards the stretch after, which it may meet instead; if the stretches cannot be
// fitted together at all, the file is scanned again on one thread.
//
// Example, the text "a@x.com b@y.com c@z.com" with the defaults, in two stretches. If the second
// begins at byte 14 (the "m" of "y.com"), its chain's first pass begins there, cuts "c@z.com"
// (from the space at 15) and is noted as "pass at 14". The first chain cuts "a@x.com" (from the
// text's first character; tail 7) and "b@y.com" (from the space at 7; tail 14): its next pass
// begins at 14, a noted place, so the chains meet there and "c@z.com" comes from the second
// stretch's notes. If the second stretch begins at byte 10 instead, its first pass is noted at
// 10; the first chain's pass at 14 lies past every noted pass, so it gives up on that stretch and
// cuts "c@z.com" itself.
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
                     const DelimitedRules& rules, std::size_t piece, Progress& progress,
                     ResultList& found, std::int64_t& count);

}  // namespace quav::detail
