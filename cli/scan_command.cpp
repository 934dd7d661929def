#include "cli/scan_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "cli/formats.h"
#include "cli/merge_lists.h"
#include "engine/addresses/address_rules.h"
#include "engine/error.h"
#include "engine/file_save.h"
#include "engine/platform/signals_taken.h"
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
using inputs::SkipReport;
using inputs::WalkOptions;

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

std::optional<TextEncoding> EncodingNamed(const std::string& name) {
  static const std::map<std::string, TextEncoding> kNames{{"auto", TextEncoding::kAuto},
                                                          {"bytes", TextEncoding::kBytes},
                                                          {"utf-8", TextEncoding::kUtf8},
                                                          {"utf-16le", TextEncoding::kUtf16Le},
                                                          {"utf-16be", TextEncoding::kUtf16Be}};
  const auto found = kNames.find(name);
  if (found == kNames.end()) return std::nullopt;
  return found->second;
}

struct Options {
  // The address rules instead of the delimited-string ones.
  bool addresses = false;
  // --mail and --no-mail: mail read as mail, by default with --addresses only.
  bool mail = false;
  bool noMail = false;
  // --no-documents: man pages, POD, Office, OpenDocument and PDF read as their bytes.
  bool noDocuments = false;
  std::string encodingName = "auto";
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
  bool filesWithMatches = false;
  bool withFilename = false;
  bool null = false;
  std::string filesFrom;
  bool merge = false;
  std::vector<std::string> files;
  // Filled from `settings.Terminators` once the arguments are read.
  KeyArray keys;
  int keyCount = 0;

  std::optional<ListFormat> format() const {
    if (counts) return ListFormat::kCounts;
    if (csv) return ListFormat::kCsv;
    if (json) return ListFormat::kJson;
    return std::nullopt;
  }
};

// The check of an option that names a file.
std::string NeedsAName(const std::string& value) {
  return value.empty() ? std::string("needs a file name") : std::string();
}

// The parser is built in groups, in the order --help lists them; each group adds its options.
void AddDescription(CLI::App& app) {
  app.description(
      "Harvests delimited strings - by default e-mail addresses - out of text files, by one\n"
      "of two rule sets.\n"
      "\n"
      "Delimited strings (the default; -w -s -b -t -a): each file is read as one line (line\n"
      "breaks dropped, every byte outside space..z made a space); from every occurrence of the\n"
      "search word the item runs back to the start character and ahead to the end of the\n"
      "first terminator found in the window. \"Scrivi a mario@example.org, grazie\" gives\n"
      "mario@example.org. A Ctrl-Z (byte 0x1A) that begins the file or a line ends its text\n"
      "there, as in old DOS files; one inside a line is a space.\n"
      "\n"
      "E-mail addresses (--addresses): every address, found within its line, with a local\n"
      "part as RFC 5322 and 6531 allow (UTF-8 letters kept whole) and a domain whose\n"
      "top-level domain is on the public suffix list, in lower case; the punctuation around\n"
      "it (< > ( \" ' mailto: = and a final dot) is left out. \" -- Jane Doe\n"
      "<Jane.Doe@Example.CO.UK>.\" gives Jane.Doe@example.co.uk.\n"
      "\n"
      "Mail (--mail, on with --addresses): a message (.eml) or a mailbox (mbox) is read as\n"
      "mail: headers decoded, base64 and quoted-printable parts decoded and made UTF-8, HTML\n"
      "read as text with its links; with --addresses the address headers are read by a mail\n"
      "parser and Message-IDs are never items. \"From: =?utf-8?q?J=C3=BCrgen?=\n"
      "<j@example.de>\" gives j@example.de once.\n"
      "\n"
      "Every file is its own text, and the items of all files are printed in one sorted list.");
  app.set_version_flag("--version", std::string(kProgram) + " " + QUAV_VERSION);
}

// What an item is: the search word, the start character, the window and the terminators.
void AddRuleOptions(CLI::App& app, Options& o) {
  app.add_flag("--addresses", o.addresses,
               "list every e-mail address (the second rule set above) instead of\n"
               "the delimited strings of -w -s -b -t -a, which it does not take");
  app.add_flag("--mail", o.mail,
               "read a message or mailbox as mail (on by default with --addresses):\n"
               "its decoded headers and text parts are texts of their own; a damaged\n"
               "message is named FILE:message N and the others still count");
  app.add_flag("--no-mail", o.noMail, "read mail as the bytes it holds, as any other text");
  app.add_flag("--no-documents", o.noDocuments,
               "with --addresses, read man pages, POD, Office, OpenDocument and PDF\n"
               "files as the bytes they hold instead of as their text (DOCUMENTS)");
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
}

// Where the result goes and how much of it is shown.
void AddOutputOptions(CLI::App& app, Options& o) {
  app.add_option("-o,--output", o.output,
                 "write the sorted list as a result file (CR LF after each item); with\n"
                 "--counts, --csv or --json, that text (LF line ends); - is standard\n"
                 "output. After any failure the program sees, the old file is as it\n"
                 "was; only SIGKILL or a system crash during an overwrite in place\n"
                 "(a file with other hard links, an ACL, or in a folder not writable)\n"
                 "can leave it cut: see SAVING THE RESULT FILE in the man page")
      ->option_text("FILE")
      ->check(NeedsAName, "FILE");
  app.add_flag("-c,--count", o.count, "print only the count, on standard output");
  app.add_flag("-q,--quiet", o.quiet, "no count line or progress line on standard error");
  app.add_flag("-u,--unique", o.unique,
               "each distinct item once; with -c print \"N occorrenze, M distinte\"");
}

// Which inputs the FILE operands stand for, and how they are read.
void AddInputOptions(CLI::App& app, Options& o) {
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
  app.add_option("--encoding", o.encodingName,
                 "how each file's bytes are read: auto (the default) reads a file that\n"
                 "begins with a UTF-16 byte order mark as UTF-16 and leaves out a UTF-8\n"
                 "one; bytes reads the bytes as they are; utf-8 leaves out a UTF-8\n"
                 "mark; utf-16le and utf-16be read UTF-16 without a mark")
      ->option_text("ENC")
      ->check(
          [](const std::string& v) {
            return EncodingNamed(v) ? std::string()
                                    : "must be auto, bytes, utf-8, utf-16le or utf-16be: " + v;
          },
          "ENC");
  app.add_flag("-z,--decompress", o.decompress,
               "read gzip, bzip2, xz, lzma, zstd and lz4 files decompressed, and\n"
               "each member of a zip, tar (plain or compressed), 7z or cpio\n"
               "archive as its own input, named ARCHIVE:MEMBER in messages; a\n"
               "member that is compressed or an archive is opened in turn\n"
               "(ARCHIVE:MEMBER:INNER), to 8 layers in all, and what members\n"
               "inside members give may reach 1000 times the input's size or\n"
               "1 GiB, whichever is more: past either the member is an error");
}

// The forms of the list other than one item a line.
void AddFormatOptions(CLI::App& app, Options& o) {
  app.add_flag("--counts", o.counts, "print \"COUNT<TAB>ITEM\" for each distinct item");
  app.add_flag("--csv", o.csv,
               "print CSV: a header \"item,count\", then one row per distinct\n"
               "item (an item that begins with = + - @ gets a leading ')");
  app.add_flag("--json", o.json,
               "print one JSON object per distinct item:\n{\"item\": \"...\", \"count\": N}");
  app.add_flag("--files-with-counts", o.filesWithCounts,
               "after the list, \"PATH<TAB>ITEMS<TAB>DISTINCT\" for each input,\n"
               "on standard error (not with -q)");
}

// The names of the inputs: which ones gave items, and where the names come from.
void AddFileNameOptions(CLI::App& app, Options& o) {
  app.add_flag("-H,--with-filename", o.withFilename,
               "print, instead of the list, each item with the input it came\n"
               "from, \"PATH:ITEM\", sorted by item, then by path (with -u each\n"
               "pair once); not with -o, -c, -l, --merge or a format");
  app.add_flag("-l,--files-with-matches", o.filesWithMatches,
               "print, instead of the list, the name of each input that gave an\n"
               "item, in the order given (the list still goes to -o FILE)");
  app.add_flag("--null", o.null,
               "end each name printed by -H, -l or --files-with-counts with a NUL\n"
               "byte instead of a line end (or TAB), and read the names of\n"
               "--files-from as NUL-ended; names are then printed as they are,\n"
               "with no byte made '?'");
  app.add_option("--files-from", o.filesFrom,
                 "scan the files named in LIST too, one a line (- is standard\n"
                 "input): find ... -print0 | quav-scan --null --files-from=- -o out")
      ->option_text("LIST")
      ->check(NeedsAName, "LIST");
}

// Partial results of earlier runs made one.
void AddMergeOptions(CLI::App& app, Options& o) {
  app.add_flag("--merge", o.merge,
               "each FILE is the output of an earlier run written with --counts\n"
               "(or a plain list, one item a line): write the one list, with the\n"
               "counts and order one run over all their inputs gives, in any\n"
               "form (-o, --counts, --csv, --json, -u, -c); not with -r, -L, -z,\n"
               "--include or --exclude");
}

// The checks that concern several options, the FILE operands and the text after the options.
void AddOperandsAndFooter(CLI::App& app, Options& o) {
  // Checked here rather than with CLI11's excludes(), which would crowd the help.
  app.callback([&app, &o] {
    if (o.counts + o.csv + o.json + o.count > 1) {
      throw CLI::ValidationError("--counts, --csv, --json and --count exclude one another");
    }
    if (o.withFilename &&
        (!o.output.empty() || o.count || o.filesWithMatches || o.merge || o.format())) {
      throw CLI::ValidationError(
          "--with-filename prints the list itself: not with --output, "
          "--count, --files-with-matches, --merge or a format");
    }
    if (o.filesWithMatches && o.count) {
      throw CLI::ValidationError("--files-with-matches and --count exclude one another");
    }
    if (o.filesWithMatches && o.format() && o.output.empty()) {
      throw CLI::ValidationError(
          "with --files-with-matches, --counts, --csv and --json need --output");
    }
    if (o.merge && (o.walk.recursive || o.walk.followLinks || o.decompress || o.mail ||
                    !o.walk.include.empty() || !o.walk.exclude.empty())) {
      throw CLI::ValidationError(
          "--merge reads lists: -r, -L, -z, --mail, --include and --exclude do not apply");
    }
    if (o.mail && o.noMail) throw CLI::ValidationError("--mail and --no-mail exclude one another");
    if (o.addresses && app.count("--search") + app.count("--start") + app.count("--back") +
                               app.count("--terminators") + app.count("--ahead") >
                           0) {
      throw CLI::ValidationError("--addresses takes none of -w, -s, -b, -t and -a");
    }
    if (o.files.empty() && o.filesFrom.empty()) throw CLI::RequiredError("FILE");
  });
  app.add_option("FILE", o.files, "files to scan; - is standard input")->type_name("");
  app.footer(
      "Examples:\n"
      "  quav-scan -q mailbox.txt > addresses.txt       the addresses of one file\n"
      "  quav-scan -q -u --addresses -r ~/Mail/         every distinct address, any domain\n"
      "  quav-scan --addresses --no-mail box.mbox        mail read as plain text\n"
      "  quav-scan --mail inbox.mbox                     delimited strings out of decoded mail\n"
      "  quav-scan -r --include='*.eml' mail/            every .eml file under mail/\n"
      "  quav-scan -r --exclude='*.log' -L exports/      all but .log files, links followed\n"
      "  quav-scan -z mailbox.zip old.mbox.gz            the members of an archive, a gzip file\n"
      "  quav-scan -z - < box.tar.xz                     standard input, compressed or not\n"
      "  quav-scan --counts box.txt | sort -rn | head    the most frequent addresses\n"
      "  quav-scan -r -z --csv -o list.csv mail/         a CSV file for a spreadsheet\n"
      "  quav-scan --json box.txt                        JSON lines for a script\n"
      "  quav-scan -r --files-with-counts -c mail/       how many items each file gave\n"
      "  find mail -name '*.eml' -print0 |\n"
      "    quav-scan --null --files-from=- -o list.txt   the files that find names, in one run\n"
      "  quav-scan -l -r mail/                           the files that hold an address\n"
      "  quav-scan --merge --counts -o all.counts *.counts   the partial counts of several runs\n"
      "\n"
      "Exit status: 0 if an item was found, 1 if none, 2 on trouble (a usage error, an input\n"
      "that could not be read, even if items were found, or an output that could not be\n"
      "written).\n");
}

void BuildParser(CLI::App& app, Options& o) {
  AddDescription(app);
  AddRuleOptions(app, o);
  AddOutputOptions(app, o);
  AddInputOptions(app, o);
  AddFormatOptions(app, o);
  AddFileNameOptions(app, o);
  AddMergeOptions(app, o);
  AddOperandsAndFooter(app, o);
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

void PrintItems(const ResultList& list, ResultList::Copies copies, std::ostream& out) {
  list.WritePieces(
      "\n", [&out](std::string_view piece) { return WritePiece(out, piece); }, copies);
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

// The progress line of a run on a terminal: drawn once the run has lasted `after`, or at once
// for an input of `from` bytes or more, and kept up through each step (reading the inputs with
// their figures, then "sorting", "saving", "writing"); redrawn at most ten times a second. Pause
// erases it, and every message and the count line come after a Pause, so that it never stays
// among them. A thread of its own wakes when `after` has passed, so that a long step with no
// figures of its own (the sort) shows the line too. Where it is drawn on a descriptor (`fd`, -1
// for none), Ctrl-C and the other signals that end the program erase it too, unless the program
// handles or ignores them itself.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, std::chrono::milliseconds after, std::uint64_t from, int fd)
      : err_(err), due_(std::chrono::steady_clock::now() + after), from_(from), fd_(fd) {
    try {
      waker_ = std::thread([this] { WakeWhenDue(); });
    } catch (const std::system_error&) {
      // Without a thread the line still shows at the next figures or step.
    }
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine() {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
    }
    woken_.notify_all();
    if (waker_.joinable()) waker_.join();
    Pause();
    if (!caught_) return;
    gLineShownOn.store(-1);
    caught_.reset();
  }

  // The name the reading step shows: the input, or how many there are.
  void Label(std::string label) {
    const std::lock_guard lock(mutex_);
    label_ = std::move(label);
  }
  // The reading step's figures, from whichever scan thread reports them.
  void Update(const ScanControl& control) {
    const std::uint64_t total = control.Total();
    const std::uint64_t consumed = control.Consumed();
    std::string text = std::to_string(consumed / kMiB) + " MiB";
    if (total != 0) {
      text += " of " + std::to_string(total / kMiB) + " MiB (" +
              std::to_string(consumed * 100 / total) + "%)";
    }
    const std::lock_guard lock(mutex_);
    step_ = std::move(text);
    active_ = true;
    if ((total != 0 ? total : consumed) >= from_) big_ = true;
    DrawIfDue(false);
  }
  // A step without figures begins.
  void Step(std::string_view what) {
    const std::lock_guard lock(mutex_);
    step_ = what;
    active_ = true;
    DrawIfDue(true);
  }
  // Erases the line until the next step or figures.
  void Pause() {
    const std::lock_guard lock(mutex_);
    active_ = false;
    if (!shown_) return;
    err_ << "\r\033[K" << std::flush;
    shown_ = false;
  }

 private:
  void WakeWhenDue() {
    std::unique_lock lock(mutex_);
    woken_.wait_until(lock, due_, [this] { return ending_; });
    if (!ending_) DrawIfDue(true);
  }

  // With the mutex held. A new step is drawn at once; new figures at most ten times a second.
  void DrawIfDue(bool newStep) {
    if (!active_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!big_ && now < due_) return;
    if (shown_ && !newStep && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    if (!caught_) CatchEndingSignals();
    shown_ = true;
    err_ << '\r' << kProgram << ": " << label_ << ": " << step_ << "\033[K" << std::flush;
  }

  void CatchEndingSignals() {
    if (fd_ < 0) return;
    gLineShownOn.store(fd_);
    caught_ = std::make_unique<SignalsTaken<std::size(kEndingSignals)>>(kEndingSignals,
                                                                        EraseProgressLineAndEnd);
  }

  std::ostream& err_;
  const std::chrono::steady_clock::time_point due_;
  const std::uint64_t from_;
  const int fd_;
  std::mutex mutex_;
  std::condition_variable woken_;
  std::string label_;
  std::string step_;
  bool active_ = false;
  bool big_ = false;  // an input reached `from`: the line is due at once
  bool shown_ = false;
  bool ending_ = false;
  std::chrono::steady_clock::time_point drawn_;
  std::unique_ptr<SignalsTaken<std::size(kEndingSignals)>> caught_;
  std::thread waker_;
};

// A file name as a line of a report shows it: the bytes that would act on a terminal or break the
// line's TAB format become '?', as in the names of archive members.
std::string PrintableName(std::string name) {
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return name;
}

// A setting as a message shows it: the bytes a terminal would act on, and those beyond ASCII, as
// \xHH.
std::string Shown(std::string_view setting) {
  std::string shown;
  for (const char c : setting) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      shown += c;
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      shown += {'\\', 'x', kHex[u >> 4], kHex[u & 0xF]};
    }
  }
  return shown;
}

// The text is read with every byte outside space to 'z' made a space, so a start character or
// terminator holding such a byte can never match. Says so once, naming each of them.
void WarnAboutSettingsThatNeverMatch(const Options& o, std::ostream& err) {
  const auto outside = [](std::string_view setting) {
    return std::ranges::any_of(setting, [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u > 0x7A;
    });
  };
  std::string never;
  if (outside(o.settings.StartChar))
    never += " start character \"" + Shown(o.settings.StartChar) + '"';
  for (int i = 0; i < o.keyCount; ++i) {
    const std::string& key = o.keys[static_cast<std::size_t>(i)];
    if (outside(key))
      never += std::string(never.empty() ? "" : ",") + " terminator \"" + Shown(key) + '"';
  }
  if (never.empty()) return;
  err << kProgram
      << ": warning: the text holds only the characters from space to z, so these never match:"
      << never << '\n';
}

// Each step of a run below is one function, and RunUnguarded only calls them in turn: parse the
// command line, scan the inputs, report the inputs that failed, emit the result (result file,
// standard output), and sum up on standard error.

// An error as the command line says it, in grep's form "NAME: REASON" with the system's own reason
// where there is one: "mail.txt: No such file or directory", "adir: cannot create: Is a
// directory", "list.txt: write error: No space left on device". The window's texts ("File not
// found", "I/O error 6") are made for a table of codes, not for a Linux user. `resultFile` names
// the result file, which a failed write does not name itself. Errors the system did not cause
// ("damaged archive: ...") are said as they are.
std::string CommandLineText(const Error& e, const std::string& resultFile = {}) {
  constexpr int kLockedByOther = 32;
  const std::string message = e.what();
  const int err = e.systemError();
  switch (e.kind()) {
    case ErrorKind::kInOut: {
      if (err == 0 && e.code() != kLockedByOther) break;
      const std::string table = InOutError(e.code()).what();
      const std::string reason =
          e.code() == kLockedByOther ? "locked for writing by another program" : std::strerror(err);
      if (message == table) return reason;
      if (message.ends_with(": " + table)) {
        return message.substr(0, message.size() - table.size()) + reason;
      }
      break;
    }
    case ErrorKind::kCreateFile: {
      constexpr std::string_view kCannotCreate = "Cannot create file ";
      if (err == 0 || !message.starts_with(kCannotCreate)) break;
      return message.substr(kCannotCreate.size()) + ": cannot create: " + std::strerror(err);
    }
    case ErrorKind::kWrite:
      if (err == 0 || resultFile.empty()) break;
      return resultFile + ": write error: " + std::strerror(err);
  }
  return e.DisplayText();
}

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
  SkipReport AsSkipReport() {
    return [this](const Error& e) { Report(e); };
  }
  bool any() const { return any_; }

 private:
  std::ostream& err_;
  ProgressLine* line_ = nullptr;
  bool any_ = false;
  bool outputIsInput_ = false;
};

// The descriptors behind standard output and standard error, -1 where the run writes to streams
// only, and whether standard error is a terminal (the progress line is drawn only there).
struct Descriptors {
  int out = -1;
  int err = -1;
  bool errorIsTerminal = false;
  // Standard output is on a terminal: the progress line then stays off while the list is
  // printed, which would be written through it.
  bool outputIsTerminal = false;
};

// Reads `args` into `o`, the values the options stand for included. Returns the exit status when
// the run ends here (--help, --version, a usage error), nothing when the scan is to go on.
std::optional<int> Parse(const std::vector<std::string>& args, Options& o, std::ostream& out,
                         std::ostream& err) {
  CLI::App app{"", kProgram};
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
  // "-" is standard output here, as it is standard input among the files.
  if (o.output == "-") o.output.clear();
  o.settings.MaxBack = *ParseWholeNumber(o.back);
  o.settings.MaxAhead = *ParseWholeNumber(o.ahead);
  const ExtKeysResult split = ExtKeys(o.settings.Terminators, o.keys);
  o.keyCount = split.count;
  if (split.truncated) {
    err << kProgram << ": warning: more than " << kMaxKeys << " terminators; only the first "
        << kMaxKeys << " are used\n";
  }
  WarnAboutSettingsThatNeverMatch(o, err);
  return std::nullopt;
}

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

// Whether the run prints counts and nothing of the list itself (-c, without a result file or
// anything by file).
bool CountsOnly(const Options& o) {
  return o.count && o.output.empty() && !o.format() && !o.withFilename && !o.filesWithMatches &&
         !(o.filesWithCounts && !o.quiet);
}

// What every input of the run shares, progress aside.
InputsJob MakeJob(const Options& o, const RunOptions& options) {
  InputsJob job;
  job.rules = o.addresses ? addresses::AddressRules() : ScanRules(o.settings, o.keys, o.keyCount);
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
  const std::vector<std::string> inputs =
      Admit(ExpandInputs(o.files, o.walk, problems.AsSkipReport()), o, options, fds, problems);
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

// -o: saves the list, in the chosen format, as the result file.
// -u: each distinct item once, in the plain list and the result file; the formats give each
// distinct item once with its count either way.
ResultList::Copies CopiesOf(const Options& o) {
  return o.unique ? ResultList::Copies::kOnce : ResultList::Copies::kEach;
}

// A folder that could not be flushed after the rename leaves the file saved, perhaps not yet on
// the disk: a warning, and the run's status stays as it is.
void SaveResult(const Options& o, const ResultList& list, Problems& problems) {
  const std::optional<ListFormat> format = o.format();
  try {
    const SaveOutcome saved =
        format
            ? SaveFile(o.output,
                       [&](const ContentWriter& write) { return WriteList(list, *format, write); })
            : list.SaveToFile(o.output, CopiesOf(o));
    if (saved.folderSyncError != 0) {
      problems.Warn(o.output + ": saved, but its folder could not be flushed to the disk: " +
                    std::strerror(saved.folderSyncError));
    }
  } catch (const Error& e) {
    problems.Report(e, o.output);
  }
}

// -H: each item with the input it came from, "PATH:ITEM", sorted by item, then by path; with -u
// each pair once.
void PrintWithFileNames(const Options& o, const ScanReport& scanned, std::ostream& out) {
  struct Entry {
    std::string_view item;  // in its part's list, which stays as it is
    std::uint64_t count;
    std::size_t part;
  };
  std::vector<Entry> entries;
  std::vector<std::string> shown;
  for (std::size_t p = 0; p < scanned.parts.size(); ++p) {
    const PartResult& part = scanned.parts[p];
    shown.push_back(o.null ? part.name : PrintableName(part.name));
    if (part.error) continue;
    part.list.ForEachDistinct([&](std::string_view item, std::uint64_t count) {
      entries.push_back({item, count, p});
    });
  }
  std::ranges::sort(entries, [&](const Entry& a, const Entry& b) {
    if (ListOrderLess(a.item, b.item)) return true;
    if (ListOrderLess(b.item, a.item)) return false;
    return scanned.parts[a.part].name < scanned.parts[b.part].name;
  });
  const char separator = o.null ? '\0' : ':';
  const Entry* last = nullptr;
  for (const Entry& entry : entries) {
    // A file named twice is two parts of one name: -u prints the pair once all the same.
    const bool again = last != nullptr && last->item == entry.item &&
                       scanned.parts[last->part].name == scanned.parts[entry.part].name;
    last = &entry;
    if (o.unique && again) continue;
    for (std::uint64_t n = o.unique ? 1 : entry.count; n > 0; --n) {
      out << shown[entry.part] << separator << entry.item << '\n';
    }
  }
  Flush(out);
}

// Standard output: the count with -c, otherwise the list unless it went to a result file.
void PrintResult(const Options& o, const ScanReport& scanned, std::size_t distinct,
                 std::ostream& out) {
  const ResultList& list = scanned.list;
  const std::int64_t total = scanned.total;
  const std::optional<ListFormat> format = o.format();
  if (o.withFilename) {
    PrintWithFileNames(o, scanned, out);
  } else if (o.filesWithMatches) {
    for (const PartResult& part : scanned.parts) {
      if (part.error || part.items == 0) continue;
      out << (o.null ? part.name : PrintableName(part.name)) << (o.null ? '\0' : '\n');
    }
    Flush(out);
  } else if (o.count) {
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
    PrintItems(list, CopiesOf(o), out);
  }
}

// The result, saved and printed as the options ask, each step on the progress line where there
// is one (`progress`, null for none).
void Emit(const Options& o, ScanReport& scanned, const Descriptors& fds, ProgressLine* progress,
          std::ostream& out, Problems& problems) {
  const auto step = [progress](std::string_view what) {
    if (progress != nullptr) progress->Step(what);
  };
  const auto pause = [progress] {
    if (progress != nullptr) progress->Pause();
  };
  ResultList& list = scanned.list;
  std::size_t distinct = 0;
  if (!list.empty()) {
    // A count of the distinct items needs no order, and a list that looked its items up knows
    // it without a sort.
    const bool counting = CountsOnly(o);
    step(counting ? "counting" : "sorting");
    if (!counting) list.Sort();
    distinct = list.distinctCount();
    pause();
  }
  if (!o.output.empty()) {
    // A run that read nothing has no list to replace the old one with.
    const bool readNothing =
        problems.any() && std::ranges::all_of(scanned.parts, [](const PartResult& part) {
          return static_cast<bool>(part.error);
        });
    if (problems.outputIsInput()) {
      problems.Say(o.output + ": not written, as it is also an input");
    } else if (readNothing) {
      problems.Say(o.output + ": not written, as no input could be read");
    } else {
      step("saving");
      SaveResult(o, list, problems);
      pause();
    }
  }
  if (!fds.outputIsTerminal) step("writing");
  PrintResult(o, scanned, distinct, out);
  pause();
}

// Standard error after the result: the counts of each input with --files-with-counts, then the
// count line, unless -c printed the count already.
void Summarize(const Options& o, const ScanReport& scanned, std::ostream& err) {
  if (o.quiet) return;
  if (o.filesWithCounts) {
    for (const PartResult& part : scanned.parts) {
      if (part.error) continue;
      err << (o.null ? part.name : PrintableName(part.name)) << (o.null ? '\0' : '\t') << part.items
          << '\t' << part.distinct << '\n';
    }
  }
  if (!o.count) err << kCountCaption << scanned.total << '\n';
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
  Emit(o, scanned, fds, progress, out, problems);
  Summarize(o, scanned, err);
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
