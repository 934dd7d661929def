// What a run hands out: the result, saved and printed as the options ask (Emit), the sums on
// standard error after it (Summarize), and the messages about the inputs and outputs that failed
// (Problems), in the command line's words.
#pragma once

#include <ostream>
#include <string>

#include "cli/descriptor_stream.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "engine/error.h"
#include "inputs/folder_walk.h"
#include "inputs/scan_inputs.h"

namespace quav::cli {

// A file name as a line of a report shows it: the bytes that would act on a terminal or break the
// line's TAB format become '?', as in the names of archive members.
std::string PrintableName(std::string name);

// An error as the command line says it, in grep's form "NAME: REASON" with the system's own reason
// where there is one: "mail.txt: No such file or directory", "adir: cannot create: Is a
// directory", "list.txt: write error: No space left on device". The window's texts ("File not
// found", "I/O error 6") are made for a table of codes, not for a Linux user. `resultFile` names
// the result file, which a failed write does not name itself. Errors the system did not cause
// ("damaged archive: ...") are said as they are.
std::string CommandLineText(const Error& e, const std::string& resultFile = {});

// Reports each input or output that failed, as "quav-scan: MESSAGE", and remembers that one did:
// the run then ends with status 2 whatever it found.
class Problems {
 public:
  explicit Problems(std::ostream& err) : err_(err) {}

  // The progress line, erased before each message; none by default.
  void EraseFirst(ProgressLine* line) { line_ = line; }

  void Report(const Error& e, const std::string& resultFile = {}) {
    Say(CommandLineText(e, resultFile));
  }
  // Messages name files, whose names may hold bytes that would act on the terminal.
  void Say(const std::string& message) {
    if (line_ != nullptr) line_->Pause();
    err_ << kProgram << ": " << PrintableName(message) << '\n';
    any_ = true;
  }
  // A word for the user that is no trouble: the exit status stays as it is.
  void Warn(const std::string& message) {
    if (line_ != nullptr) line_->Pause();
    err_ << kProgram << ": warning: " << PrintableName(message) << '\n';
  }
  // An input named on the command line is the output itself; the result file is then not written.
  void OutputIsInput(const std::string& input) {
    Say(input + ": input file is also the output");
    outputIsInput_ = true;
  }
  bool outputIsInput() const { return outputIsInput_; }
  inputs::SkipReport AsSkipReport() {
    return [this](const Error& e) { Report(e); };
  }
  bool any() const { return any_; }

 private:
  std::ostream& err_;
  ProgressLine* line_ = nullptr;
  bool any_ = false;
  bool outputIsInput_ = false;
};

// The result, saved and printed as the options ask, each step on the progress line where there
// is one (`progress`, null for none).
void Emit(const Options& o, inputs::ScanReport& scanned, const Descriptors& fds,
          ProgressLine* progress, std::ostream& out, Problems& problems);

// Standard error after the result: the counts of each input with --files-with-counts, then the
// count line, unless -c printed the count already.
void Summarize(const Options& o, const inputs::ScanReport& scanned, bool errorIsTerminal,
               std::ostream& err);

}  // namespace quav::cli
