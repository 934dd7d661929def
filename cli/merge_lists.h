// quav-scan --merge: the lists of earlier runs read back and made one, as one run over all their
// inputs would have given it.
#pragma once

#include <string>
#include <vector>

#include "inputs/scan_inputs.h"

namespace quav::cli {

using inputs::PartResult;
using inputs::ScanReport;

// Reads each list of `names` ("-" for the descriptor `inputFd`, not closed) and merges their
// items into one list, as ScanInputs merges the items of its inputs: each list is a part of the
// report, named as given ("(standard input)" for "-"), with its items counted (and its distinct
// items with `distinctPerPart`).
//
// A list is taken only when it is exactly what a run writes, under either rule set:
// - a counts file (--counts, on standard output or with -o): each line "COUNT<TAB>ITEM\n", COUNT
//   a decimal number from 1 with no leading 0, the items distinct and in the list's order;
// - a plain list (standard output, or the result file of -o): each line "ITEM\n", or each
//   "ITEM\r\n" as the result file writes them, the items in the list's order, a repeated item
//   on the lines after its first;
// - an empty file, the list of a run that found nothing.
// The first line tells the two kinds apart: a counts line holds a TAB, which no item ever does;
// then every line must be of that kind. An item is valid UTF-8 with no control character. A
// list whose last line has no line end was cut short. Output of --csv ("item,count" first) and
// --json ("{\"item\": " first), which no item begins with, is refused by name.
// Example: "2\ta@x.com\n" and "a@x.com\r\nb@y.it\r\n" merge into a@x.com three times and b@y.it
// once.
//
// A list that cannot be read, or that is not of these kinds, adds nothing: its part's error says
// why, naming the line: kInOut "NAME: No such file or directory", "NAME:3: a counts line is
// COUNT<TAB>ITEM, COUNT a number from 1". The caller then hands out nothing of the merge. Throws
// std::bad_alloc only when the merged list does not fit in memory.
ScanReport MergeLists(const std::vector<std::string>& names, int inputFd, bool distinctPerPart);

}  // namespace quav::cli
