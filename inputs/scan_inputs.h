// The scan of a front end's inputs (files, standard input, members of archives), several at once on
// a small pool of threads, into one list.
//
// The error of each input is a quav::Error whose message begins with the name of the input it
// concerns ("mail/old: File access denied", "box.zip:2024/a.eml: damaged archive: ..."), so that
// the front end prints it as it stands.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/result_list.h"
#include "engine/scan_rules.h"
#include "engine/stream_scan.h"
#include "inputs/reader.h"

namespace quav::inputs {

// What every input of one run shares.
struct InputsJob {
  // The rules every input is scanned by.
  ScanRules rules;
  // How each input's bytes are taken (--encoding).
  TextEncoding encoding = TextEncoding::kAuto;
  // -z: compressed files and archives are read through ForEachMember.
  bool decompress = false;
  // The readers of inputs of some kind (inputs/readers.h), asked in this order by each input
  // (and member) whose first bytes are not those of an archive: the first that claims an input
  // reads it as documents, read as `rules.wants()` asks. Each document's items count for the input
  // once it is read whole; a damaged document is a part of its own after it, named as the reader
  // names it ("NAME:message N"), with its error, while the other documents still count. An input
  // that no reader claims is scanned as the text it is. Empty: every input is a text (the
  // readers are not pointers the job owns; those of readers.h live as long as the program).
  std::vector<const Reader*> readers{};
  // Count the distinct items of each part (for a per-file report); costs a list per part.
  bool distinctPerPart = false;
  // Keep each part's own list in its PartResult (for a list by file); costs a list per part,
  // kept to the end of the run.
  bool listPerPart = false;
  // Only the number of items is wanted (-c alone): no list is kept, in the parts or merged.
  bool countOnly = false;
  // The descriptor "-" stands for.
  int inputFd = 0;
  // Inputs scanned at once: 0 one per core. Each scan of a regular file then runs on one thread
  // when several inputs are scanned at once, on one per core when one input is; the stretches of
  // one input that a reader cuts (Documents::Stretches) are read on this many threads (0: one
  // per core).
  unsigned threads = 0;
  // Progress and stop, shared by every scan; the progress callback is never called twice at
  // once, whatever thread it comes from.
  ScanControl* control = nullptr;
  std::function<void(const ScanControl&)> onProgress;
};

// One file, standard input, or member of an archive that was scanned (or tried).
struct PartResult {
  std::string name;          // as given, "(standard input)", or ARCHIVE:MEMBER
  std::int64_t items = 0;    // items found, duplicates included
  std::size_t distinct = 0;  // distinct items found; only with distinctPerPart
  std::exception_ptr error;  // why it was skipped: none of its items are in the list
  // What was said of it that did not keep it from being read ("NAME: decompression OK, trailing
  // garbage ignored").
  std::vector<std::string> warnings{};
  ResultList list{};  // its own items; only with listPerPart
  // Read as bytes, though it looks like UTF-16 without a byte order mark (see ScanOutcome).
  bool looksLikeUtf16 = false;
  bool looksBigEndian = false;
};

struct ScanReport {
  ResultList list;                // the items of every part that was read whole
  std::int64_t total = 0;         // their count, duplicates included
  std::vector<PartResult> parts;  // in input order, members in archive order
  bool stopped = false;           // a stop was requested; the list is then incomplete
};

// Scans every input of `inputs` (names as ExpandInputs gives them, "-" for `job.inputFd`), each as
// its own text, several at once on a small pool of threads (one, if no other thread can be
// started), and merges their items into one list. Never throws for an input: the error of each
// part is kept in its PartResult, and the parts before it in the same archive still count.
// Throws std::bad_alloc only when the merged list does not fit in memory.
ScanReport ScanInputs(const std::vector<std::string>& inputs, const InputsJob& job);

}  // namespace quav::inputs
