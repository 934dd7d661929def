// quav-scan: the command line on the scan engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quav::cli {

struct RunOptions {
  // A FILE of "-" is read from this descriptor.
  int inputFd = 0;
  // Whether standard error is a terminal: the progress line is drawn only there. Unset, the
  // descriptor form of Run asks the system, and the stream form takes it as false.
  std::optional<bool> errorIsTerminal;
  // The progress line shows once the run has lasted this long, and stays up to its end...
  std::chrono::milliseconds progressAfter{1000};
  // ...or at once when an input's known size, or for pipes the bytes read from it, reach this
  // many bytes.
  std::uint64_t progressFrom = std::uint64_t{256} << 20;
};

// Runs quav-scan with `args` (without the program name). Items, the count with -c, and --help or
// --version go to `out`; the count line, the progress line, warnings and errors to `err`.
//
// Returns the exit status, as grep does: 0 when at least one item was found, 1 when none, 2 on
// a usage error, when any file could not be read, when the result file could not be written or
// when writing to `out` failed ("quav-scan: write error: ..."). A run that fails for want of memory
// or for any failure other than an unreadable input hands out nothing: no items, no count, no
// result file. Never throws.
//
// A failed write to a stream is reported as an input/output error; the descriptor form below says
// what the system said.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const RunOptions& options = {});

// The same, writing to the descriptors `outFd` and `errFd` (standard output and standard error
// for the program itself). Neither is closed.
int Run(const std::vector<std::string>& args, int outFd, int errFd, const RunOptions& options = {});

// One option of quav-scan as its parser defines it: what the shell completions are made from, so
// that they offer exactly what --help lists.
struct OptionDescription {
  std::vector<std::string> shortNames;  // without the "-": {"o"}
  std::vector<std::string> longNames;   // without the "--": {"output"}
  // The value's name in --help ("FILE", "LIST", "ENC", "N"); empty for a flag.
  std::string valueName;
  // The only values it takes, where they are few (--encoding); empty otherwise.
  std::vector<std::string> choices;
  bool fileName = false;    // its value names a file
  bool repeatable = false;  // given again, it adds a value (--include)
  std::string summary;      // the first clause of its help text
};

// Every option of quav-scan, --help and --version included, in the order --help lists them.
std::vector<OptionDescription> DescribeOptions();

}  // namespace quav::cli
