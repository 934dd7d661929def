#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli/scan_command.h"
#include "test_support.h"

namespace quav::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

RunOptions Input(int fd) {
  RunOptions options;
  options.inputFd = fd;
  return options;
}

RunOptions Progress(std::optional<bool> terminal, std::uint64_t from) {
  RunOptions options;
  options.errorIsTerminal = terminal;
  options.progressFrom = from;
  return options;
}

Outcome RunWith(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = Run(args, out, err, options);
  return {status, out.str(), err.str()};
}

// Everything that can still be read from `fd` without waiting.
std::string Drain(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  return text;
}

// Runs quav-scan in a child process, as the program runs it: writing to descriptors, here files
// in `dir`, after `prepare` (limits, another user) has run in the child. A child killed by a
// signal fails the test.
Outcome RunInChild(const TempDir& dir, const std::vector<std::string>& args,
                   const std::function<void()>& prepare, int inputFd = 0) {
  const std::string outName = dir / "child.out";
  const std::string errName = dir / "child.err";
  const int outFd = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  const int errFd = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  const pid_t pid = fork();
  if (pid == 0) {
    prepare();
    _exit(Run(args, outFd, errFd, Input(inputFd)));
  }
  close(outFd);
  close(errFd);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
  return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, ReadFile(outName), ReadFile(errName)};
}

class QuavScan : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(mail, "Da: Mario <mario@example.org>\r\nA: info@example.com\r\n cc b@x.net\n");
    WriteFile(other, " again info@example.com and Zed@y.it\n");
    WriteFile(plain, "no addresses here\n");
  }
  TempDir dir;
  const std::string mail = dir / "mail.txt";
  const std::string other = dir / "other.txt";
  const std::string plain = dir / "plain.txt";
};

TEST_F(QuavScan, PrintsSortedItemsAndTheCount) {
  const Outcome r = RunWith({mail});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<mario@example.org\nb@x.net\ninfo@example.com\n");
  EXPECT_EQ(r.err, "Numero occorrenze estratte : 3\n");
}

TEST_F(QuavScan, ScansEveryFileIntoOneList) {
  const Outcome r = RunWith({"-q", "-s", "", "-w", "@", other, mail});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");

  const Outcome both = RunWith({"-q", other, mail});
  EXPECT_EQ(both.out,
            "<mario@example.org\nb@x.net\ninfo@example.com\ninfo@example.com\nZed@y.it\n");
}

TEST_F(QuavScan, CountsAndQuietens) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } rows[] = {
      // Printed once: the count line would say it again.
      {"count only", {"-c", mail}, 0, "3\n", ""},
      {"unique count with its count line", {"-u", "-c", mail}, 0, "3 occorrenze, 3 distinte\n", ""},
      {"quiet", {"-q", "-c", mail}, 0, "3\n", ""},
      {"nothing found", {plain}, 1, "", "Numero occorrenze estratte : 0\n"},
      {"settings from options",
       {"-q", "-w", "x.", "-b", "5", "-t", "t", "-a", "5", mail},
       0,
       "b@x.net\n",
       ""},
      {"start character", {"-q", "--start=<", mail}, 0, "<mario@example.org\n", ""},
      {"unique",
       {"-q", "-u", other, mail, other},
       0,
       "<mario@example.org\nb@x.net\ninfo@example.com\nZed@y.it\n",
       ""},
      {"unique count", {"-q", "-u", "-c", other, mail, other}, 0, "7 occorrenze, 4 distinte\n", ""},
      {"a start character beyond ASCII never matches",
       {"-q", "-c", "-s", "\xC3\xA9", mail},
       1,
       "0\n",
       ""},
      {"signed numbers pass", {"-q", "-c", "-b", "-5", "-a", "+2147483647", mail}, 1, "0\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = RunWith(row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
  }
}

TEST_F(QuavScan, WritesTheResultFile) {
  const std::string result = dir / "result.txt";
  const Outcome r = RunWith({"-q", "-o", result, mail});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(result), "<mario@example.org\r\nb@x.net\r\ninfo@example.com\r\n");
}

TEST_F(QuavScan, WritesTheListToStandardOutputForADash) {
  const std::string dash = std::filesystem::current_path() / "-";
  ASSERT_FALSE(std::filesystem::exists(dash));
  const Outcome r = RunWith({"-q", "-o", "-", mail});
  const bool made = std::filesystem::remove(dash);
  EXPECT_FALSE(made);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<mario@example.org\nb@x.net\ninfo@example.com\n");
  EXPECT_EQ(RunWith({"-q", "--counts", "--output=-", other}).out,
            "1\tinfo@example.com\n1\tZed@y.it\n");
}

// A run that could read none of its inputs has nothing to put in the old result file's place.
TEST_F(QuavScan, KeepsTheOldResultFileWhenNoInputCouldBeRead) {
  const std::string result = dir / "result.txt";
  const std::string missing = dir / "typo.txt";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
    std::string file;
  } rows[] = {
      {"a missing file",
       {"-q", "-o", result, missing},
       "quav-scan: " + missing + ": File not found.\nquav-scan: " + result +
           ": not written, as no input could be read\n",
       "old\r\n"},
      {"a missing folder with -r",
       {"-q", "-r", "--csv", "-o", result, missing},
       "quav-scan: " + missing + ": File not found.\nquav-scan: " + result +
           ": not written, as no input could be read\n",
       "old\r\n"},
      {"one input of two read",
       {"-q", "-o", result, missing, other},
       "quav-scan: " + missing + ": File not found.\n",
       "info@example.com\r\nZed@y.it\r\n"},
      {"nothing found is a result", {"-q", "-o", result, plain}, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(result, "old\r\n");
    const Outcome r = RunWith(row.args);
    EXPECT_EQ(r.status, row.err.empty() ? 1 : 2);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(ReadFile(result), row.file);
  }
}

// Reading the output while it is written would replace a mailbox with its own list, or read the
// last run's list again as mail.
TEST_F(QuavScan, RefusesToReadItsOwnOutput) {
  const std::string mailText = ReadFile(mail);
  const std::string link = dir / "link.txt";
  ASSERT_EQ(::link(mail.c_str(), link.c_str()), 0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string refused;
  } rows[] = {
      {"the same name", {"-q", "-o", mail, mail}, mail},
      {"another name of the same file", {"-q", "--csv", "-o", link, other, mail}, mail},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = RunWith(row.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err,
                StartsWith("quav-scan: " + row.refused + ": input file is also the output\n"));
  }
  EXPECT_EQ(ReadFile(mail), mailText);

  // Standard output appended to an input, and standard input read from the result file.
  const int appended = open(mail.c_str(), O_WRONLY | O_APPEND);
  const std::string errName = dir / "err.txt";
  const int errFd = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  EXPECT_EQ(cli::Run({"-q", mail}, appended, errFd), 2);
  close(appended);
  close(errFd);
  EXPECT_EQ(ReadFile(errName), "quav-scan: " + mail + ": input file is also the output\n");
  EXPECT_EQ(ReadFile(mail), mailText);
  const int fromResult = open(mail.c_str(), O_RDONLY);
  const Outcome fromOutput = RunWith({"-q", "-o", mail, "-"}, Input(fromResult));
  close(fromResult);
  EXPECT_EQ(fromOutput.err,
            "quav-scan: (standard input): input file is also the output\nquav-scan: " + mail +
                ": not written, as it is also an input\n");
  EXPECT_EQ(ReadFile(mail), mailText);
}

TEST_F(QuavScan, LeavesItsOwnOutputOutOfAFolderWalk) {
  const std::string folder = dir / "mail";
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(mail, folder + "/a.txt");
  const std::string result = folder + "/out.txt";
  for (const std::vector<std::string>& format : {std::vector<std::string>{"--counts"}, {"--csv"}}) {
    SCOPED_TRACE(format[0]);
    std::vector<std::string> args = format;
    args.insert(args.end(), {"-q", "-r", "-o", result, folder});
    ASSERT_EQ(RunWith(args).status, 0);
    const std::string first = ReadFile(result);
    const Outcome again = RunWith(args);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(ReadFile(result), first);
  }
}

TEST_F(QuavScan, SaysThatAFolderIsReadWithR) {
  const Outcome r = RunWith({"-q", dir.path().string(), mail});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "<mario@example.org\nb@x.net\ninfo@example.com\n");
  EXPECT_EQ(r.err, "quav-scan: " + dir.path().string() +
                       ": Is a directory; -r reads the files under a folder\n");
}

TEST_F(QuavScan, ReadsStandardInput) {
  const int input = testing::PipeHolding(" x a@b.com\r\n");
  const Outcome r = RunWith({"-q", "-", other}, Input(input));
  close(input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a@b.com\ninfo@example.com\nZed@y.it\n");
}

TEST_F(QuavScan, ReportsTroubleAndGoesOn) {
  const std::string missing = dir / "gone.txt";
  const Outcome r = RunWith({missing, mail});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "<mario@example.org\nb@x.net\ninfo@example.com\n");
  EXPECT_EQ(r.err, "quav-scan: " + missing + ": File not found.\nNumero occorrenze estratte : 3\n");

  const std::string unwritable = dir / "nofolder/out.txt";
  const Outcome save = RunWith({"-q", "-o", unwritable, mail});
  EXPECT_EQ(save.status, 2);
  EXPECT_EQ(save.err, "quav-scan: Cannot create file " + unwritable + ".\n");
}

TEST_F(QuavScan, WarnsAboutMoreThanTenTerminators) {
  const Outcome r = RunWith({"-q", "-t", "a;b;c;d;e;f;g;h;i;j;.com", mail});
  EXPECT_THAT(r.err, HasSubstr("more than 10 terminators"));
}

TEST_F(QuavScan, RefusesBadUsage) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* complaint;
  } rows[] = {
      {"no file", {}, "FILE"},
      {"not a number", {"-b", "forty", "x"}, "forty"},
      {"hexadecimal", {"-a", "0x10", "x"}, "0x10"},
      {"too large", {"-b", "2147483648", "x"}, "2147483648"},
      {"fraction", {"-a", "3.5", "x"}, "3.5"},
      {"two start characters", {"-s", "<<", "x"}, "one character"},
      {"unknown option", {"--colour", "x"}, "colour"},
      // Named before the missing file: a file whose name begins with "-" is read with "--" or
      // "./", and the message should point at the option, not at the file.
      {"unknown option and no file", {"-x"}, "not expected: -x"},
      {"a file name that looks like options", {"-dash.txt"}, "not expected: -dash.txt"},
      {"unknown options named in their order", {"-x", "--yy", "x"}, "not expected: -x --yy\n"},
      {"the end of options is not an option", {"-x", "--", "-y"}, "not expected: -x\n"},
      {"nothing but the end of options", {"--"}, "FILE is required"},
      {"empty result file name", {"-o", "", "x"}, "--output"},
      {"empty result file name after =", {"--output=", "x"}, "--output"},
      {"empty number after =", {"--back=", "x"}, "--back"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = RunWith(row.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(row.complaint));
    EXPECT_THAT(r.err, HasSubstr("--help"));
  }
}

TEST_F(QuavScan, HelpsAndTellsItsVersion) {
  const Outcome help = RunWith({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--terminators"));
  const Outcome version = RunWith({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, HasSubstr("quav-scan "));
}

TEST_F(QuavScan, TakesAnEmptyValueAfterEquals) {
  const struct {
    const char* name;
    std::vector<std::string> joined;
    std::vector<std::string> apart;
  } rows[] = {
      {"terminators", {"--terminators=", "--back", "40", mail}, {"-t", "", "-b", "40", mail}},
      {"start character", {"--start=", "-t", "org", mail}, {"-s", "", "-t", "org", mail}},
      {"search word", {"--search=", mail}, {"-w", "", mail}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome joined = RunWith(row.joined);
    const Outcome apart = RunWith(row.apart);
    EXPECT_EQ(joined.status, apart.status);
    EXPECT_EQ(joined.out, apart.out);
    EXPECT_EQ(joined.err, apart.err);
  }
  // After "--" such an argument is a file name.
  EXPECT_THAT(RunWith({"-q", "--", "--start="}).err, HasSubstr("--start=: File not found."));
}

TEST_F(QuavScan, ReportsAFailedWriteToStandardOutput) {
  int closed[2];
  ASSERT_EQ(pipe(closed), 0);
  close(closed[0]);  // a reader that went away
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  int gone[2];
  ASSERT_EQ(pipe(gone), 0);
  close(gone[0]);
  close(gone[1]);  // a descriptor number that is closed
  const struct sigaction ignore = {};
  struct sigaction previous = {};
  struct sigaction quiet = ignore;
  quiet.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &quiet, &previous);

  const struct {
    const char* name;
    std::vector<std::string> args;
    int fd;
    int error;
  } rows[] = {
      {"items to a full disk", {mail}, full, ENOSPC},
      {"count to a full disk", {"-c", mail}, full, ENOSPC},
      {"help to a full disk", {"--help"}, full, ENOSPC},
      {"items to a closed pipe", {mail}, closed[1], EPIPE},
      {"items to a closed descriptor", {mail}, gone[0], EBADF},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const int status = cli::Run(row.args, row.fd, err[1]);
    close(err[1]);
    const std::string complaint = Drain(err[0]);
    close(err[0]);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(complaint, std::string("quav-scan: write error: ") + std::strerror(row.error) + "\n");
  }
  sigaction(SIGPIPE, &previous, nullptr);
  close(closed[1]);
  close(full);
}

TEST_F(QuavScan, HandsOutNothingWhenMemoryRunsOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers cannot work under an address-space limit";
#endif
  // Two million distinct items cannot be listed in 48 MiB more than the test itself takes.
  const std::string many = dir / "many.txt";
  {
    std::string text;
    char item[32];
    for (int i = 0; i < 2'000'000; ++i) {
      text.append(item, std::snprintf(item, sizeof item, " a%07d@x.com", i));
    }
    WriteFile(many, text);
  }
  const auto limit = [] { testing::LimitAddressSpaceToCurrentPlus(std::size_t{48} << 20); };
  const std::string result = dir / "result.txt";
  WriteFile(result, "old\r\n");
  for (const auto& args : {std::vector<std::string>{mail, many},
                           std::vector<std::string>{"-o", result, mail, many, other}}) {
    SCOPED_TRACE(args[0]);
    const Outcome r = RunInChild(dir, args, limit);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quav-scan: " + many + ": Out of memory.\n");
  }
  EXPECT_EQ(ReadFile(result), "old\r\n");
}

TEST_F(QuavScan, NeverAbortsWhenNoThreadCanStart) {
  // A text this large is read and scanned by more than one thread, and none can be started while
  // the user may run only one process. Either the scan manages on one thread or it is refused.
  const std::string large = dir / "large.txt";
  WriteFile(large, "a@b.com ");
  ASSERT_EQ(truncate(large.c_str(), off_t{48} << 20), 0);
  const int input = open(large.c_str(), O_RDONLY);
  const Outcome r = RunInChild(
      dir, {"-q", "-"},
      [] {
        // Root is not held to the limit; the user nobody, with no other process, is.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        const rlimit one{1, 1};
        setrlimit(RLIMIT_NPROC, &one);
      },
      input);
  close(input);
  if (r.status == 0) {
    EXPECT_EQ(r.out, "a@b.com\n");
  } else {
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("quav-scan: (standard input): "));
  }
}

TEST_F(QuavScan, DrawsTheProgressLineOnlyOnATerminalForLargeInputs) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool terminal;
    std::uint64_t from;
    bool drawn;
  } rows[] = {
      {"large input on a terminal", {mail}, true, 1, true},
      {"small input", {mail}, true, 1 << 20, false},
      {"not a terminal", {mail}, false, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = RunWith(row.args, Progress(row.terminal, row.from));
    EXPECT_EQ(r.out, "<mario@example.org\nb@x.net\ninfo@example.com\n");
    if (row.drawn) {
      EXPECT_THAT(r.err, StartsWith("\rquav-scan: " + mail + ": "));
      // Erased before anything else is said.
      EXPECT_THAT(r.err, EndsWith("\033[K\r\033[KNumero occorrenze estratte : 3\n"));
    } else {
      EXPECT_EQ(r.err, "Numero occorrenze estratte : 3\n");
    }
  }
  EXPECT_EQ(RunWith({"-q", mail}, Progress(true, 1)).err, "");
}

TEST_F(QuavScan, FindsOutThatStandardErrorIsATerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int devNull = open("/dev/null", O_WRONLY);
  EXPECT_EQ(cli::Run({mail}, devNull, slave, Progress(std::nullopt, 1)), 0);
  close(devNull);
  close(slave);
  const std::string screen = Drain(master);
  close(master);
  EXPECT_THAT(screen, StartsWith("\rquav-scan: " + mail + ": "));
  EXPECT_THAT(screen, HasSubstr("\r\033[KNumero occorrenze estratte : 3"));
}

// Ctrl-C (or SIGTERM, SIGHUP) in the middle of a scan ends the program as before, and the
// progress line goes with it instead of staying on the terminal.
TEST_F(QuavScan, ErasesTheProgressLineWhenASignalEndsTheScan) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    int input[2];
    int screen[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(screen), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(input[1]);
      close(screen[0]);
      RunOptions options = Progress(true, 1);
      options.inputFd = input[0];
      _exit(cli::Run({"-"}, open("/dev/null", O_WRONLY), screen[1], options));
    }
    close(input[0]);
    close(screen[1]);
    // Some text, and the input stays open: the scan waits for more with its line drawn.
    const std::string text = " a mario@example.org b\n";
    ASSERT_EQ(write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string seen;
    char buffer[256];
    pollfd ready{screen[0], POLLIN, 0};
    while (seen.find("MiB") == std::string::npos && poll(&ready, 1, 5000) == 1) {
      const ssize_t got = read(screen[0], buffer, sizeof buffer);
      if (got <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_THAT(seen, StartsWith("\rquav-scan: (standard input): "));
    kill(pid, signal);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == signal);
    for (ssize_t got; (got = read(screen[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, got);
    EXPECT_THAT(seen, EndsWith("\r\033[K"));
    close(input[1]);
    close(screen[0]);
  }
}

}  // namespace
}  // namespace quav::cli
