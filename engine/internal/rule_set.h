// The seam between the streaming machinery and a rule set. Internal to the engine.
//
// The streaming scan (stream_scan.h) owns everything that does not depend on what is cut out of
// a text: opening an input and telling a regular file from a pipe or a source of bytes, reading
// it piece by piece into buffers it reuses (feeds, the moving map), how many threads a file
// gets, progress, stop, and handing the items over to the caller's list only once the input was
// read whole. A rule set owns the rest: what text it reads and how its items are cut, on one
// thread and on several.
//
// How a rule set plugs in:
//   1. Derive from RuleSet (or from OverlapRuleSet, below, when every item is found within a
//      bounded neighbourhood) and implement its members. It is immutable once made: every
//      member is const and may run on several threads at once; per-thread state lives in the
//      objects a member makes for itself (as PassRules makes a PassEngine for each chain).
//   2. Give the front ends a way to make one: a function returning ScanRules, which wraps a
//      std::shared_ptr<const RuleSet> (as ScanRules(settings) wraps PassRules).
//   3. Hold it to a plain reference: a deliberately simple implementation of its rules under
//      tests/, and a differential test and a fuzz target that compare the two on generated
//      inputs, on one thread and on several, with pieces of every size.
// Nothing of the streaming machinery is copied: ScanFile, ScanDescriptor, ScanSource and the
// front ends take any ScanRules alike.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>

#include "engine/internal/scan_progress.h"
#include "engine/result_list.h"
#include "engine/scan_rules.h"

namespace quav::detail {

class TextFeed;

// A stretch of a regular file to be scanned on several threads.
struct StretchJob {
  int fd;               // open for reading; read with ReadAt, never moved
  std::uint64_t begin;  // the raw bytes [begin, end) are the text
  std::uint64_t end;
  std::size_t parts;   // how many stretches, at least 2 (see RuleSet::StretchesFor)
  std::size_t piece;   // raw bytes to read at a time
  Progress& progress;  // count only the bytes of a stretch's own part, once
};

// Whether `error`, caught on one stretch's thread, is running out of memory (see ScanStretches).
inline bool RanOutOfMemory(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

class RuleSet {
 public:
  virtual ~RuleSet() = default;

  // True when no text can give an item (such as an empty search word): the input is then not
  // read at all, and the scan gives 0 items.
  virtual bool FindsNothing() const = 0;

  // What it asks of the inputs beyond their bytes; nothing, unless it says otherwise.
  virtual InputWants Wants() const { return {}; }

  // Whether the feeds hand this rule set the input's raw bytes (true) or the flattened text
  // (false: line breaks dropped, bytes outside 0x20..0x7A made spaces, see FlattenInPlace).
  virtual bool ReadsRawBytes() const = 0;

  // How many stretches a regular file of `length` bytes is scanned in, each on its own thread;
  // `threads` is StreamOptions::threads (0: one per core, as the rule set finds worth it; N: at
  // most N). 1 keeps the file on the calling thread.
  virtual std::size_t StretchesFor(std::uint64_t length, unsigned threads) const = 0;

  // Scans the whole text of `feed` on the calling thread and adds every item to `found`;
  // returns how many. `piece`: the bytes to ask the feed for at a time. Lets Stopped and the
  // errors of reading pass.
  virtual std::int64_t ScanFeed(TextFeed& feed, std::size_t piece, ResultList& found) const = 0;

  // Scans a regular file in job.parts stretches on threads of its own and adds every item to
  // `found` and their number to `count`. False when it could not (a thread could not be
  // started, a thread ran out of memory, or the stretches did not fit together): the caller
  // then empties `found` and scans the file on one thread with ScanFeed, which holds less at
  // once. Lets Stopped and the errors of reading pass.
  virtual bool ScanStretches(const StretchJob& job, ResultList& found,
                             std::int64_t& count) const = 0;
};

}  // namespace quav::detail
