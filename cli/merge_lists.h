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
// A list is read line by line, each line ended by LF, a CR before the LF dropped (a result file
// ends its lines with CR LF); the last line needs no LF. A line "COUNT<TAB>ITEM", as --counts
// writes it, stands for COUNT copies of ITEM (COUNT a decimal number from 1); any other line is
// one item, as a result file or the plain list on standard output holds them; a blank line holds
// none (an item is never empty). Items hold only the
// bytes from space to 'z', as the scan gives them, and no TAB: a line that holds another byte
// cannot have come from a run and is refused. Example: "2\ta@x.com\n" and "a@x.com\r\nb@y.it\r\n"
// merge into a@x.com three times and b@y.it once.
//
// A list that cannot be read, or that holds a line of another kind, adds nothing: its part's
// error says why (kInOut "NAME: File not found", "NAME: line 3: not an item, nor a count, a TAB
// and an item"). Throws std::bad_alloc only when the merged list does not fit in memory.
ScanReport MergeLists(const std::vector<std::string>& names, int inputFd, bool distinctPerPart);

}  // namespace quav::cli
