// quav-scan: the command line on the scan engine.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quav::cli {

// Runs quav-scan with `args` (without the program name). Items, the count with -c, and --help or
// --version go to `out`; the count line, warnings and errors to `err`. A FILE of "-" is read from
// the descriptor `inputFd`.
//
// Returns the exit status, as grep does: 0 when at least one item was found, 1 when none, 2 on
// a usage error or when any file could not be read or the result file could not be written.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        int inputFd = 0);

}  // namespace quav::cli
