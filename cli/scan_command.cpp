#include "cli/scan_command.h"

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <streambuf>

#include "cli/folder_walk.h"
#include "cli/formats.h"
#include "cli/scan_inputs.h"
#include "engine/error.h"
#include "engine/file_save.h"
#include "engine/platform/signals_taken.h"
#include "engine/result_list.h"
#include "engine/scan_settings.h"
#include "engine/stream_scan.h"

namespace quav::cli {
namespace {

constexpr const char* kProgram = "quav-scan";
constexpr const char* kCountCaption = "Numero occorrenze estratte : ";

// One character: a single byte, or one UTF-8 encoded character (which, being outside the range
// the loaded text holds, never matches), or nothing.
bool IsOneCharacter(const std::string& v) {
  if (v.size() <= 1) return true;
  const auto lead = static_cast<unsigned char>(v[0]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length != v.size()) return false;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if ((static_cast<unsigned char>(v[i]) & 0xC0) != 0x80) return false;
  }
  return true;
}

struct Options {
  TScanSettings settings;
  std::string back = "40";
  std::string ahead = "30";
  std::string output;
  bool count = false;
  bool quiet = false;
  bool unique = false;
  WalkOptions walk;
  bool decompress = false;
  bool counts = false;
  bool csv = false;
  bool json = false;
  bool filesWithCounts = false;
  std::vector<std::string> files;

  std::optional<ListFormat> format() const {
    if (counts) return ListFormat::kCounts;
    if (csv) return ListFormat::kCsv;
    if (json) return ListFormat::kJson;
    return std::nullopt;
  }
};

void BuildParser(CLI::App& app, Options& o) {
  app.description(
      "Harvests delimited strings - by default e-mail addresses - out of text files.\n"
      "Each file is read as one line (line breaks dropped, every byte outside space..z made a\n"
      "space); from every occurrence of the search word the item runs back to the start\n"
      "character and ahead to the end of the first terminator found in the window. Every file\n"
      "is its own text, and the items of all files are printed in one sorted list.");
  app.set_version_flag("--version", std::string(kProgram) + " " + QUAV_VERSION);
  app.add_option("-w,--search", o.settings.SearchWord, "search word (default \"@\")")
      ->option_text("WORD");
  app.add_option("-s,--start", o.settings.StartChar,
                 "start character: one character, or '' for none (default a space)")
      ->option_text("CHAR")
      ->check(
          [](const std::string& v) {
            return IsOneCharacter(v) ? std::string() : std::string("must be one character or ''");
          },
          "CHAR");
  const auto number = [](const std::string& v) {
    return ParseWholeNumber(v) ? std::string() : std::string("not a whole number in 32 bits: ") + v;
  };
  app.add_option("-b,--back", o.back, "characters examined before the match (default 40)")
      ->option_text("N")
      ->check(number, "N");
  app.add_option("-t,--terminators", o.settings.Terminators,
                 "up to ten terminators separated by \";\" (default \".com;.net;.it;.org\")")
      ->option_text("LIST");
  app.add_option("-a,--ahead", o.ahead, "length of the window from the match (default 30)")
      ->option_text("N")
      ->check(number, "N");
  app.add_option("-o,--output", o.output,
                 "write the sorted list as a result file (CR LF after each item; an\n"
                 "old file is never left half-written, see SAVING THE RESULT FILE in\n"
                 "the man page); with --counts, --csv or --json, that text (LF line ends)")
      ->option_text("FILE")
      ->check(
          [](const std::string& v) {
            return v.empty() ? std::string("needs a file name") : std::string();
          },
          "FILE");
  app.add_flag("-c,--count", o.count, "print only the count, on standard output");
  app.add_flag("-q,--quiet", o.quiet, "no count line or progress line on standard error");
  app.add_flag("-u,--unique", o.unique,
               "each distinct item once; with -c print \"N occorrenze, M distinte\"");
  app.add_flag("-r,--recursive", o.walk.recursive,
               "a FILE that is a folder stands for every regular file under it,\n"
               "in path order; unreadable files and folders are reported and\n"
               "skipped, and make the exit status 2");
  app.add_flag("-L,--follow-links", o.walk.followLinks,
               "with -r, follow symbolic links met in folders (a link named as\n"
               "FILE always is)");
  app.add_option("--include", o.walk.include,
                 "with -r, only files whose name matches GLOB (repeatable)")
      ->option_text("GLOB")
      ->allow_extra_args(false)
      ->take_all();
  app.add_option("--exclude", o.walk.exclude,
                 "with -r, leave out files whose name matches GLOB (repeatable)")
      ->option_text("GLOB")
      ->allow_extra_args(false)
      ->take_all();
  app.add_flag("-z,--decompress", o.decompress,
               "read gzip, bzip2, xz, lzma, zstd and lz4 files decompressed, and\n"
               "each member of a zip, tar (plain or compressed), 7z or cpio\n"
               "archive as its own input, named ARCHIVE:MEMBER in messages");
  app.add_flag("--counts", o.counts, "print \"COUNT<TAB>ITEM\" for each distinct item");
  app.add_flag("--csv", o.csv,
               "print CSV: a header \"item,count\", then one row per distinct\n"
               "item (an item that begins with = + - @ gets a leading ')");
  app.add_flag("--json", o.json,
               "print one JSON object per distinct item:\n{\"item\": \"...\", \"count\": N}");
  app.add_flag("--files-with-counts", o.filesWithCounts,
               "after the list, \"PATH<TAB>ITEMS<TAB>DISTINCT\" for each input,\n"
               "on standard error (not with -q)");
  // Checked here rather than with CLI11's excludes(), which would crowd the help.
  app.callback([&o] {
    if (o.counts + o.csv + o.json + o.count > 1) {
      throw CLI::ValidationError("--counts, --csv, --json and --count exclude one another");
    }
  });
  app.add_option("FILE", o.files, "files to scan; - is standard input")->type_name("")->required();
  app.footer(
      "Examples:\n"
      "  quav-scan -q mailbox.txt > addresses.txt       the addresses of one file\n"
      "  quav-scan -r --include='*.eml' mail/            every .eml file under mail/\n"
      "  quav-scan -r --exclude='*.log' -L exports/      all but .log files, links followed\n"
      "  quav-scan -z mailbox.zip old.mbox.gz            the members of an archive, a gzip file\n"
      "  quav-scan -z - < box.tar.xz                     standard input, compressed or not\n"
      "  quav-scan --counts box.txt | sort -rn | head    the most frequent addresses\n"
      "  quav-scan -r -z --csv -o list.csv mail/         a CSV file for a spreadsheet\n"
      "  quav-scan --json box.txt                        JSON lines for a script\n"
      "  quav-scan -r --files-with-counts -c mail/       how many items each file gave\n"
      "\n"
      "Exit status: 0 if an item was found, 1 if none, 2 on trouble (a usage error, an input\n"
      "that could not be read, even if items were found, or an output that could not be\n"
      "written).\n");
}

// CLI11 reads "--name=" as "--name" waiting for the next argument, so that "--terminators= -b 5"
// would take "-b" as the terminators. An empty value after "=" is the empty value: such an
// argument is handed on as the name and an empty argument. Arguments after "--" are files.
std::vector<std::string> WithEmptyValues(const CLI::App& app,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> result;
  result.reserve(args.size() + 2);
  bool options = true;
  for (const std::string& arg : args) {
    if (arg == "--") options = false;
    if (options && arg.size() > 3 && arg.starts_with("--") && arg.find('=') == arg.size() - 1) {
      const std::string name = arg.substr(0, arg.size() - 1);
      const CLI::Option* option = app.get_option_no_throw(name);
      if (option != nullptr && option->get_items_expected_min() > 0) {
        result.push_back(name);
        result.emplace_back();
        continue;
      }
    }
    result.push_back(arg);
  }
  return result;
}

// Writing to `out` failed; the boundary says so.
struct WriteFailure {};

// A failure after which nothing is handed out.
struct Abandon {
  std::string message;
};

void Flush(std::ostream& out) {
  out.flush();
  if (!out) throw WriteFailure{};
}

bool WritePiece(std::ostream& out, std::string_view piece) {
  out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  return static_cast<bool>(out);
}

void PrintItems(const ResultList& list, std::ostream& out) {
  list.WritePieces("\n", [&out](std::string_view piece) { return WritePiece(out, piece); });
  Flush(out);
}

// Output through a descriptor, keeping the system's reason for the first failed write.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + kSize); }
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;
  ~DescriptorBuffer() override { Drain(); }

  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Large pieces (the item list comes in pieces of a megabyte) go straight through.
    if (n < static_cast<std::streamsize>(kSize)) return std::streambuf::xsputn(s, n);
    if (!Drain() || !WriteAll(s, static_cast<std::size_t>(n))) return 0;
    return n;
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  static constexpr std::size_t kSize = std::size_t{64} << 10;

  bool Drain() {
    const auto length = static_cast<std::size_t>(pptr() - pbase());
    setp(buffer_, buffer_ + kSize);
    return WriteAll(buffer_, length);
  }
  bool WriteAll(const char* data, std::size_t length) {
    if (error_ != 0) return false;
    while (length > 0) {
      const ssize_t written = write(fd_, data, length);
      if (written < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      data += written;
      length -= static_cast<std::size_t>(written);
    }
    return true;
  }

  int fd_;
  int error_ = 0;
  char buffer_[kSize];
};

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The descriptor on which a progress line is shown, for the handler that erases it when a signal
// ends the program; -1 while none is.
std::atomic<int> gLineShownOn{-1};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void EraseProgressLineAndEnd(int signal) {
  const int fd = gLineShownOn.load();
  if (fd >= 0) {
    const ssize_t ignored = write(fd, "\r\033[K", 4);
    (void)ignored;
  }
  // Back to the usual effect: the signal stays blocked until this handler returns, and is then
  // delivered again with its default action.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// The progress line of one large input on a terminal: redrawn at most ten times a second, erased
// when the input is done, so that it never stays among the messages. Where it is drawn on a
// descriptor (`fd`, -1 for none), Ctrl-C and the other signals that end the program erase it
// too, unless the program handles or ignores them itself.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, const std::string& label, std::uint64_t from, int fd)
      : err_(err), label_(label), from_(from), fd_(fd) {}
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() {
    if (shown_) err_ << "\r\033[K" << std::flush;
    if (!caught_) return;
    gLineShownOn.store(-1);
    caught_.reset();
  }

  void Update(const ScanControl& control) {
    const std::uint64_t total = control.Total();
    const std::uint64_t consumed = control.Consumed();
    if ((total != 0 ? total : consumed) < from_) return;
    const auto now = std::chrono::steady_clock::now();
    if (shown_ && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    if (!shown_) CatchEndingSignals();
    shown_ = true;
    err_ << '\r' << kProgram << ": " << label_ << ": " << consumed / kMiB << " MiB";
    if (total != 0) err_ << " of " << total / kMiB << " MiB (" << consumed * 100 / total << "%)";
    err_ << "\033[K" << std::flush;
  }

 private:
  void CatchEndingSignals() {
    if (fd_ < 0) return;
    gLineShownOn.store(fd_);
    caught_ = std::make_unique<SignalsTaken<std::size(kEndingSignals)>>(kEndingSignals,
                                                                        EraseProgressLineAndEnd);
  }

  std::ostream& err_;
  std::string label_;
  std::uint64_t from_;
  int fd_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point drawn_;
  std::unique_ptr<SignalsTaken<std::size(kEndingSignals)>> caught_;
};

int RunUnguarded(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 const RunOptions& options, bool errorIsTerminal, int errFd) {
  CLI::App app{"", kProgram};
  Options o;
  BuildParser(app, o);
  try {
    std::vector<std::string> reversed = WithEmptyValues(app, args);
    std::reverse(reversed.begin(), reversed.end());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    Flush(out);
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << app.version() << '\n';
    Flush(out);
    return 0;
  } catch (const CLI::ParseError& e) {
    // An unknown option is what went wrong when there is also no file: "-x" or "-dash.txt"
    // alone would otherwise be told that FILE is required. They are named in the order given
    // (the parser saw the arguments from the back), without the "--" that ends the options.
    std::vector<std::string> unknown;
    for (const std::string& arg : app.remaining()) {
      if (arg != "--") unknown.insert(unknown.begin(), arg);
    }
    const bool nameUnknown =
        !unknown.empty() && (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr ||
                             dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr);
    err << kProgram << ": " << (nameUnknown ? CLI::ExtrasError(unknown).what() : e.what()) << "\n"
        << "Try '" << kProgram << " --help' for more information.\n";
    return 2;
  }
  o.settings.MaxBack = *ParseWholeNumber(o.back);
  o.settings.MaxAhead = *ParseWholeNumber(o.ahead);

  KeyArray keys;
  const ExtKeysResult split = ExtKeys(o.settings.Terminators, keys);
  if (split.truncated) {
    err << kProgram << ": warning: more than " << kMaxKeys << " terminators; only the first "
        << kMaxKeys << " are used\n";
  }

  bool trouble = false;
  const auto report = [&](const Error& e) {
    err << kProgram << ": " << e.DisplayText() << '\n';
    trouble = true;
  };
  const std::vector<std::string> inputs = ExpandInputs(o.files, o.walk, report);

  InputsJob job;
  job.rules = ScanRules(o.settings, keys, split.count);
  job.decompress = o.decompress;
  job.distinctPerPart = o.filesWithCounts && !o.quiet;
  job.inputFd = options.inputFd;
  ScanReport scanned;
  {
    ScanControl control;
    std::optional<ProgressLine> progress;
    if (errorIsTerminal && !o.quiet && !inputs.empty()) {
      const std::string label = inputs.size() > 1  ? std::to_string(inputs.size()) + " files"
                                : inputs[0] == "-" ? "(standard input)"
                                                   : inputs[0];
      progress.emplace(err, label, options.progressFrom, errFd);
      job.control = &control;
      job.onProgress = [&progress](const ScanControl& c) { progress->Update(c); };
    }
    scanned = ScanInputs(inputs, job);
  }
  // Each input that failed added nothing to the list; its error names it.
  for (const PartResult& part : scanned.parts) {
    if (!part.error) continue;
    try {
      std::rethrow_exception(part.error);
    } catch (const Error& e) {
      report(e);
    } catch (const std::bad_alloc&) {
      throw Abandon{part.name + ": Out of memory."};
    } catch (const std::exception& e) {
      throw Abandon{part.name + ": " + Error::WithFullStop(e.what())};
    }
  }
  ResultList& list = scanned.list;
  const std::int64_t total = scanned.total;

  const std::size_t distinct = list.distinctCount();
  const std::optional<ListFormat> format = o.format();
  // The formats count each distinct item themselves: -u changes nothing there.
  if (o.unique && !format) list = list.Unique();
  if (!o.output.empty()) {
    try {
      if (format) {
        SaveFile(o.output,
                 [&](const ContentWriter& write) { return WriteList(list, *format, write); });
      } else {
        list.SaveToFile(o.output);
      }
    } catch (const Error& e) {
      report(e);
    }
  }
  if (o.count) {
    if (o.unique) {
      out << total << " occorrenze, " << distinct << " distinte\n";
    } else {
      out << total << '\n';
    }
    Flush(out);
  } else if (o.output.empty() && format) {
    WriteList(list, *format, [&out](std::string_view piece) { return WritePiece(out, piece); });
    Flush(out);
  } else if (o.output.empty()) {
    PrintItems(list, out);
  }
  if (o.filesWithCounts && !o.quiet) {
    for (const PartResult& part : scanned.parts) {
      if (!part.error) err << part.name << '\t' << part.items << '\t' << part.distinct << '\n';
    }
  }
  if (!o.quiet) err << kCountCaption << total << '\n';
  if (trouble) return 2;
  return total > 0 ? 0 : 1;
}

// The one place where every failure becomes a message and an exit status.
int Guarded(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const RunOptions& options, bool errorIsTerminal, int errFd,
            const DescriptorBuffer* outBuffer) {
  const auto say = [&err](const std::string& message) {
    err << kProgram << ": " << message << std::endl;
    return 2;
  };
  try {
    return RunUnguarded(args, out, err, options, errorIsTerminal, errFd);
  } catch (const WriteFailure&) {
    const int code = outBuffer != nullptr && outBuffer->error() != 0 ? outBuffer->error() : EIO;
    return say(std::string("write error: ") + std::strerror(code));
  } catch (const Abandon& a) {
    return say(a.message);
  } catch (const Error& e) {
    return say(e.DisplayText());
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
  return Guarded(args, out, err, options, options.errorIsTerminal.value_or(false), -1, nullptr);
}

int Run(const std::vector<std::string>& args, int outFd, int errFd, const RunOptions& options) {
  try {
    DescriptorBuffer outBuffer(outFd);
    DescriptorBuffer errBuffer(errFd);
    std::ostream out(&outBuffer);
    std::ostream err(&errBuffer);
    err.setf(std::ios::unitbuf);
    const bool terminal = options.errorIsTerminal.value_or(isatty(errFd) == 1);
    return Guarded(args, out, err, options, terminal, errFd, &outBuffer);
  } catch (...) {
    return 2;
  }
}

}  // namespace quav::cli
