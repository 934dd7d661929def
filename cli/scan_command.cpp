#include "cli/scan_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "cli/descriptor_stream.h"
#include "cli/merge_lists.h"
#include "cli/options.h"
#include "cli/printers.h"
#include "cli/progress_line.h"
#include "engine/addresses/address_rules.h"
#include "engine/error.h"
#include "engine/result_list.h"
#include "engine/scan_rules.h"
#include "engine/scan_settings.h"
#include "engine/stream_scan.h"
#include "inputs/folder_walk.h"
#include "inputs/named_error.h"
#include "inputs/readers.h"
#include "inputs/scan_inputs.h"

namespace quav::cli {
namespace {

using inputs::ExpandInputs;
using inputs::InputsJob;
using inputs::Named;
using inputs::ScanInputs;

// A failure after which nothing is handed out.
struct Abandon {
  std::string message;
};

// Each step of a run below is one function, and RunUnguarded only calls them in turn: parse the
// command line, scan the inputs, report the inputs that failed, emit the result (result file,
// standard output), and sum up on standard error.

// --files-from: the names in the list, one a line (NUL-ended with --null), go after the FILE
// operands; empty names are passed over. False, having said why, when the list cannot be read or
// the names ask for standard input while it holds the list.
bool ReadFilesFrom(Options& o, int inputFd, Problems& problems) {
  if (o.filesFrom.empty()) return true;
  const bool standardInput = o.filesFrom == "-";
  const std::string shownName = standardInput ? "(standard input)" : o.filesFrom;
  const auto unreadable = [&](int err) {
    problems.Report(Named(shownName, SystemInOutError(err)));
    return false;
  };
  const int fd = standardInput ? inputFd : open(o.filesFrom.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  std::string text;
  char buffer[1 << 16];
  int failure = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failure = errno;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (!standardInput) close(fd);
  if (failure != 0) return unreadable(failure);
  const char end = o.null ? '\0' : '\n';
  for (std::size_t from = 0; from < text.size();) {
    std::size_t to = text.find(end, from);
    if (to == std::string::npos) to = text.size();
    if (to > from) o.files.emplace_back(text, from, to - from);
    from = to + 1;
  }
  const bool bothRead = std::ranges::find(o.files, "-") != o.files.end();
  if (standardInput && bothRead) {
    problems.Say("standard input holds the --files-from list, and cannot be a FILE as well");
    return false;
  }
  return true;
}

// What every input of the run shares, progress aside.
InputsJob MakeJob(const Options& o, const RunOptions& options) {
  InputsJob job;
  job.rules = o.addresses ? addresses::AddressRules() : ScanRules(o.rules);
  job.encoding = *EncodingNamed(o.encodingName);
  job.decompress = o.decompress;
  if (o.addresses ? !o.noMail : o.mail) job.readers.push_back(&inputs::MailReader());
  if (o.addresses && !o.noDocuments) {
    for (const inputs::Reader* reader : inputs::DocumentReaders()) job.readers.push_back(reader);
  }
  job.distinctPerPart = o.filesWithCounts && !o.quiet;
  job.listPerPart = o.withFilename;
  // -c alone prints a number: the items need not be kept, only counted.
  job.countOnly = CountsOnly(o) && !o.unique;
  job.inputFd = options.inputFd;
  return job;
}

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& info) {
  return FileIdentity{info.st_dev, info.st_ino};
}

// The file the list is written to, where it is one that exists: the result file, or standard
// output when it is a regular file and the list goes there.
std::optional<FileIdentity> OutputIdentity(const Options& o, const Descriptors& fds) {
  struct stat info {};
  if (!o.output.empty()) {
    if (stat(o.output.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return IdentityOf(info);
  } else if (!o.count && fds.out >= 0 && fstat(fds.out, &info) == 0 && S_ISREG(info.st_mode)) {
    return IdentityOf(info);
  }
  return std::nullopt;
}

// Leaves out the inputs that cannot be scanned as files, before they are opened: a folder named
// without -r, and the output itself (the same file whatever its name), which would be
// overwritten while it is read, or read back on the next run. A named one is reported (and the
// result file is then not written at all: the user named the wrong file somewhere); one met in a
// folder walk is left out silently.
std::vector<std::string> Admit(std::vector<std::string> inputs, const Options& o,
                               const RunOptions& options, const Descriptors& fds,
                               Problems& problems) {
  const std::optional<FileIdentity> output = OutputIdentity(o, fds);
  if (!output && o.walk.recursive) return inputs;
  const std::unordered_set<std::string> named(o.files.begin(), o.files.end());
  std::erase_if(inputs, [&](const std::string& input) {
    struct stat info {};
    const int status = input == "-" ? fstat(options.inputFd, &info) : stat(input.c_str(), &info);
    if (status != 0) return false;  // the scan says why it cannot be read
    if (S_ISDIR(info.st_mode) && !o.walk.recursive && input != "-") {
      problems.Say(input + ": Is a directory; -r reads the files under a folder");
      return true;
    }
    if (output && IdentityOf(info) == output) {
      if (named.contains(input)) problems.OutputIsInput(input == "-" ? "(standard input)" : input);
      return true;
    }
    return false;
  });
  return inputs;
}

// The name the progress line gives the inputs: the one input, or how many there are.
std::string ProgressLabel(const std::vector<std::string>& inputs) {
  if (inputs.size() > 1) return std::to_string(inputs.size()) + " files";
  return inputs.empty() || inputs[0] == "-" ? "(standard input)" : PrintableName(inputs[0]);
}

// Expands the FILE operands and scans every input, with the progress line where there is one
// (`progress`, null for none). A folder that cannot be walked, or an input that is left out, is
// reported here; an input that cannot be read stays in the report's parts.
ScanReport Scan(const Options& o, const RunOptions& options, const Descriptors& fds,
                ProgressLine* progress, Problems& problems) {
  std::vector<std::string> found =
      ExpandInputs(o.files, o.walk, problems.AsSkipReport(),
                   [&problems](const std::string& message) { problems.Warn(message); });
  if (o.currentFolder) {
    for (std::string& name : found) {
      if (name.starts_with("./")) name.erase(0, 2);
    }
  }
  const std::vector<std::string> inputs = Admit(std::move(found), o, options, fds, problems);
  InputsJob job = MakeJob(o, options);
  ScanControl control;
  if (progress != nullptr) {
    progress->Label(ProgressLabel(inputs));
    progress->Step("reading");  // until the first figures come
    job.control = &control;
    job.onProgress = [progress](const ScanControl& c) { progress->Update(c); };
  }
  ScanReport scanned = ScanInputs(inputs, job);
  if (progress != nullptr) progress->Pause();
  return scanned;
}

// Each input that failed added nothing to the list; its error names it. A failure that is not
// about the input (memory, a fault of the program) ends the run with nothing handed out.
void ReportFailedParts(const ScanReport& scanned, Problems& problems) {
  // A file saved as UTF-16 without a byte order mark gives nothing read as bytes; the first one
  // is named, once, with the way to read it.
  for (const PartResult& part : scanned.parts) {
    if (part.error || !part.looksLikeUtf16) continue;
    problems.Warn(part.name + ": looks like UTF-16 without a byte order mark; --encoding=" +
                  (part.looksBigEndian ? "utf-16be" : "utf-16le") + " reads it as such");
    break;
  }
  for (const PartResult& part : scanned.parts) {
    for (const std::string& warning : part.warnings) problems.Warn(warning);
  }
  for (const PartResult& part : scanned.parts) {
    if (!part.error) continue;
    try {
      std::rethrow_exception(part.error);
    } catch (const Error& e) {
      problems.Report(e);
    } catch (const std::bad_alloc&) {
      throw Abandon{part.name + ": Out of memory."};
    } catch (const std::exception& e) {
      throw Abandon{part.name + ": " + Error::WithFullStop(e.what())};
    }
  }
}

// As grep: 2 on trouble, even if items were found; otherwise 0 if an item was found, 1 if none.
int ExitStatus(const ScanReport& scanned, const Problems& problems) {
  if (problems.any()) return 2;
  return scanned.total > 0 ? 0 : 1;
}

int RunUnguarded(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 const RunOptions& options, const Descriptors& fds) {
  Options o;
  if (const std::optional<int> done = Parse(args, o, out, err)) return *done;
  Problems problems(err);
  if (!ReadFilesFrom(o, options.inputFd, problems)) return 2;
  std::optional<ProgressLine> line;
  if (fds.errorIsTerminal && !o.quiet && !o.files.empty()) {
    line.emplace(err, options.progressAfter, options.progressFrom, fds.err);
    line->Label(ProgressLabel(o.files));
    problems.EraseFirst(&*line);
  }
  ProgressLine* const progress = line ? &*line : nullptr;
  ScanReport scanned = o.merge ? MergeLists(o.files, options.inputFd, o.filesWithCounts && !o.quiet)
                               : Scan(o, options, fds, progress, problems);
  ReportFailedParts(scanned, problems);
  // A merge is all or nothing: a list that could not be taken would leave a sum that passes for
  // the whole.
  if (o.merge && problems.any()) {
    if (!o.output.empty())
      problems.Say(o.output + ": not written, as not every list could be merged");
    return 2;
  }
  Emit(o, scanned, fds, progress, out, problems);
  Summarize(o, scanned, fds.errorIsTerminal, err);
  return ExitStatus(scanned, problems);
}

// Under an address-space limit (ulimit -v) the list can take every page the limit leaves, and the
// main thread's stack then cannot grow: a deeper call than any made before, such as unwinding
// the bad_alloc that is to be reported, dies of SIGSEGV. So the run takes its stack pages first,
// while there is room; a page once touched stays.
[[gnu::noinline]] void TakeStackPages() {
  constexpr std::size_t kBytes = std::size_t{512} << 10;
  volatile char pages[kBytes];
  for (std::size_t at = 0; at < kBytes; at += 4096) pages[at] = 0;
  static_cast<void>(pages[0]);  // a read of the pages, so that no compiler takes them for unused
}

// The one place where every failure becomes a message and an exit status.
int Guarded(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const RunOptions& options, const Descriptors& fds, const DescriptorBuffer* outBuffer) {
  const auto say = [&err](const std::string& message) {
    err << kProgram << ": " << message << std::endl;
    return 2;
  };
  TakeStackPages();
  try {
    return RunUnguarded(args, out, err, options, fds);
  } catch (const WriteFailure&) {
    const int code = outBuffer != nullptr && outBuffer->error() != 0 ? outBuffer->error() : EIO;
    return say(std::string("write error: ") + std::strerror(code));
  } catch (const Abandon& a) {
    return say(a.message);
  } catch (const Error& e) {
    return say(CommandLineText(e));
  } catch (const std::bad_alloc&) {
    return say("Out of memory.");
  } catch (const std::exception& e) {
    return say(Error::WithFullStop(e.what()));
  } catch (...) {
    return say("Unexpected failure.");
  }
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const RunOptions& options) {
  return Guarded(args, out, err, options,
                 Descriptors{-1, -1, options.errorIsTerminal.value_or(false), false}, nullptr);
}

int Run(const std::vector<std::string>& args, int outFd, int errFd, const RunOptions& options) {
  try {
    DescriptorBuffer outBuffer(outFd);
    DescriptorBuffer errBuffer(errFd);
    std::ostream out(&outBuffer);
    std::ostream err(&errBuffer);
    err.setf(std::ios::unitbuf);
    const bool terminal = options.errorIsTerminal.value_or(isatty(errFd) == 1);
    return Guarded(args, out, err, options, Descriptors{outFd, errFd, terminal, isatty(outFd) == 1},
                   &outBuffer);
  } catch (...) {
    return 2;
  }
}

}  // namespace quav::cli
