// Scanning an input as it is read: the scan for inputs of any size, with progress and stop.
//
// With the delimited-string rules, the streaming scan gives exactly the items and the count that
// LoadWorkText followed by ScanOccurrences give on the whole text. Those two share the pass engine
// and the flattening with it, so both are held to tests/plain_reference, the plain statement of
// the rules written apart from the engine, and the streaming scan to them on every piece size,
// thread count and instruction level. Other rule sets plug in through ScanRules (scan_rules.h).
// It reads the input in pieces into buffers it reuses,
// flattens each piece and scans it as it arrives, keeping only the text that a later pass can
// still reach, so that its memory is bounded by the piece size and the two windows (MaxBack and
// MaxAhead), not by the input. Regular files of 32 MiB and more are split into one stretch per
// core, each read and scanned by its own thread, unless a window is longer than a mebibyte (then
// every stretch would wait for the text after it). A regular file is read up to the size it had
// when it was opened: a file that grows meanwhile is read as it was, one that shrinks as far as
// it still goes.
#pragma once

#include <string>

#include "engine/result_list.h"
#include "engine/scan_rules.h"
#include "engine/scan_types.h"

namespace quav {

// Reads the file `fileName` and adds every item that `rules` cut from its text to `list`; returns
// their count. The
// file is opened as LoadWorkText opens it (read-only, shared lock, same errors). A FIFO is opened
// without waiting for a writer, so that a stop request ends the wait.
//
// Throws quav::Error of kind kInOut as LoadWorkText does, and std::bad_alloc. After a throw or a
// stop `list` is exactly as it was before the call.
ScanOutcome ScanFile(const std::string& fileName, const ScanRules& rules, ResultList& list,
                     const StreamOptions& options = {});

// The same for an open descriptor, such as standard input: read from where it stands to its end,
// and not closed.
ScanOutcome ScanDescriptor(int fd, const ScanRules& rules, ResultList& list,
                           const StreamOptions& options = {});

// The same for any source of bytes, on one thread; progress counts the bytes read from it. A stop
// request is seen between two reads.
ScanOutcome ScanSource(ByteSource& source, const ScanRules& rules, ResultList& list,
                       const StreamOptions& options = {});

}  // namespace quav
