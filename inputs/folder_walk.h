// FILE operands of quav-scan expanded into the files under the folders they name.
//
// Every error raised here is a quav::Error whose message begins with the path it concerns
// ("mail/old: File access denied").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/error.h"

namespace quav::inputs {

// How FILE operands become inputs, as GNU grep's options say.
//   recursive    false  -r: an operand that is a folder is walked
//   followLinks  false  -L: symbolic links met while walking are followed
//   include      empty  --include: when not empty, only files whose name matches one of these
//                       globs (fnmatch(3), no flags) are inputs
//   exclude      empty  --exclude: files whose name matches one of these are not
//   excludeDir   empty  --exclude-dir: folders whose name matches one of these are not walked
// A file or folder met in a walk is matched by its own name. An operand is matched as grep
// matches it, by its whole name or any part of it that follows a '/' ("a/b.log" by "a/b.log"
// and "b.log"), so that `--exclude='*.log' x.log` leaves x.log out; "-" is always an input.
struct WalkOptions {
  bool recursive = false;
  bool followLinks = false;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::vector<std::string> excludeDir;
};

// Called once for each entry that was skipped, with the error that says why.
using SkipReport = std::function<void(const Error& error)>;
// Called for what is left out without being an error ("PATH: recursive directory loop").
using WalkWarning = std::function<void(const std::string& message)>;

// Returns the inputs of `operands`, in operand order, filtered as `options` says. Without
// `recursive` (and for every operand that is not a folder) an operand is its own input,
// unchecked, "-" included. A folder operand, or a symbolic link to one, with `recursive` is
// replaced by every regular file under it, sorted by path (byte order), each named by the
// operand joined with its path below it ("mail" gives "mail/a.eml", "mail/old/b.eml").
// Symbolic links below the operand are ignored, or with `followLinks` followed; a link to a
// folder already being walked above it is left out with the warning "PATH: recursive directory
// loop" through `warned`, as grep gives it, so a loop ends. Devices, FIFOs and sockets are
// ignored.
//
// A folder that cannot be read, or with `followLinks` a link that points nowhere, is reported
// through `skipped` (kInOut: "PATH: File access denied", "PATH: File not found") and left out;
// a file that cannot be read is left to the scan, which reports it the same way.
// Example: {"-", "mail"} with `recursive` gives {"-", "mail/a.eml", "mail/old/b.eml"}.
std::vector<std::string> ExpandInputs(const std::vector<std::string>& operands,
                                      const WalkOptions& options, const SkipReport& skipped,
                                      const WalkWarning& warned = {});

}  // namespace quav::inputs
