#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string_view>

#include "cli/scan_command.h"
#include "engine/platform/folder_flush.h"
#include "test_support.h"

namespace quav::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

const std::string kNul(1, '\0');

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

// A line drawn for large inputs only: no run of a test lasts the hour that would show it too.
RunOptions Progress(std::optional<bool> terminal, std::uint64_t from) {
  RunOptions options;
  options.errorIsTerminal = terminal;
  options.progressFrom = from;
  options.progressAfter = std::chrono::hours(1);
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

// The count line is for a terminal: a script's standard error holds only messages.
TEST_F(QuavScan, PrintsSortedItemsAndTheCount) {
  const Outcome r = RunWith({mail});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<mario@example.org\nb@x.net\ninfo@example.com\n");
  EXPECT_EQ(r.err, "");
  const Outcome shown = RunWith({mail}, Progress(true, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(shown.out, r.out);
  EXPECT_EQ(shown.err, "Numero occorrenze estratte : 3\n");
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
      {"nothing found", {plain}, 1, "", ""},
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
       "quav-scan: warning: the text holds only the characters from space to z, so these never "
       "match: start character \"\\xC3\\xA9\"\n"},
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
  // With -u each distinct item once, as on standard output.
  const Outcome unique = RunWith({"-q", "-u", "-o", result, other, mail, other});
  EXPECT_EQ(unique.status, 0);
  EXPECT_EQ(unique.out, "");
  EXPECT_EQ(ReadFile(result), "<mario@example.org\r\nb@x.net\r\ninfo@example.com\r\nZed@y.it\r\n");
}

// Inputs of many distinct items, each list kept by appending and the lists merged at the end,
// with one item that each input holds 300 times: every form gives its count whole. Run in a
// child, and the inputs written a line at a time, so that this process's heap does not grow by
// the lists (a test under an address-space limit counts on that).
TEST_F(QuavScan, CountsEachItemOfLargeListsMergedFromSeveralInputs) {
  std::vector<std::string> inputs;
  for (const std::string name : {"one", "two"}) {
    inputs.push_back(dir / (name + ".txt"));
    std::ofstream file(inputs.back(), std::ios::binary);
    for (int i = 0; i < 150000; ++i) {
      file << ' ' << name << i << "@x.com";
      if (i < 30000 && i % 100 == 0) file << " zz@q.com";
    }
    ASSERT_TRUE(file.flush());
  }
  // The last `bytes` bytes of a file, where zz@q.com sorts.
  const auto tail = [](const std::string& name, std::size_t bytes) {
    std::ifstream file(name, std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::size_t>(file.tellg());
    file.seekg(static_cast<std::streamoff>(size - std::min(size, bytes)));
    return std::string(std::istreambuf_iterator<char>(file), {});
  };
  const std::string result = dir / "result.txt";
  const struct {
    const char* option;
    std::string line;  // the line of zz@q.com, the last
  } rows[] = {
      {"--counts", "600\tzz@q.com\n"},
      {"--csv", "zz@q.com,600\n"},
      {"--json", "{\"item\": \"zz@q.com\", \"count\": 600}\n"},
  };
  const auto noLimit = [] {};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.option);
    const Outcome r =
        RunInChild(dir, {"-q", row.option, "-o", result, inputs[0], inputs[1]}, noLimit);
    EXPECT_EQ(r.status, 0);
    const std::string last = tail(result, 100);
    EXPECT_EQ(last.substr(last.rfind('\n', last.size() - 2) + 1), row.line);
  }
  const Outcome list = RunInChild(dir, {"-q", "-o", result, inputs[0], inputs[1]}, noLimit);
  EXPECT_EQ(list.status, 0);
  const std::string copies = tail(result, 601 * std::string_view("zz@q.com\r\n").size());
  EXPECT_EQ(copies.substr(copies.find("zz@q.com")).size(),
            600 * std::string_view("zz@q.com\r\n").size());
}

// The file is saved once it is renamed into place; a folder that then fails to reach the disk
// is told as a warning, and the run ends as it would have.
TEST_F(QuavScan, WarnsWhenTheResultFilesFolderCannotBeFlushed) {
  const std::string result = dir / "result.txt";
  const detail::ScopedFolderFlushFailure failing(EIO);
  for (const auto& format : {"", "--csv"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> args = {"-q", "-o", result, mail};
    if (*format != '\0') args.insert(args.begin(), format);
    const Outcome r = RunWith(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quav-scan: warning: " + result +
                         ": saved, but its folder could not be flushed to the disk: " +
                         std::strerror(EIO) + "\n");
    EXPECT_THAT(ReadFile(result), HasSubstr("info@example.com"));
  }
}

TEST_F(QuavScan, WritesTheListToStandardOutputForADash) {
  const std::string dash = std::filesystem::current_path() / "-";
  ASSERT_FALSE(std::filesystem::exists(dash));
  const Outcome r = RunWith({"-q", "-o", "-", mail});
  const bool made = std::filesystem::remove(dash);
  EXPECT_FALSE(made);
  EXPECT_EQ(r.status, 0);
  // The result file's text, CR LF and all.
  EXPECT_EQ(r.out, "<mario@example.org\r\nb@x.net\r\ninfo@example.com\r\n");
  EXPECT_EQ(RunWith({"-q", "--counts", "--output=-", other}).out,
            "1\tinfo@example.com\n1\tZed@y.it\n");
}

// The result file is all or nothing: after any input that could not be read it stays as it was,
// while standard output still gets what was found, as grep's does.
TEST_F(QuavScan, KeepsTheOldResultFileAfterAnyTrouble) {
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
       "quav-scan: " + missing + ": No such file or directory\nquav-scan: " + result +
           ": not written, as not every input could be read\n",
       "old\r\n"},
      {"a missing folder with -r",
       {"-q", "-r", "--csv", "-o", result, missing},
       "quav-scan: " + missing + ": No such file or directory\nquav-scan: " + result +
           ": not written, as not every input could be read\n",
       "old\r\n"},
      {"one input of two read",
       {"-q", "-o", result, other, missing},
       "quav-scan: " + missing + ": No such file or directory\nquav-scan: " + result +
           ": not written, as not every input could be read\n",
       "old\r\n"},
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

TEST_F(QuavScan, ShowsFileNamesInTheFileCountsWithoutControlCharacters) {
  const std::string odd = dir / "a\tb\x1B[31m\nc.txt";
  WriteFile(odd, " x@y.com ");
  const Outcome r = RunWith({"--files-with-counts", "-c", odd});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, dir / "a?b?[31m?c.txt\t1\t1\n");
  // Nor in the messages and the progress line that name it.
  const std::string shown = dir / "a?b?[31m?c.txt";
  const Outcome drawn = RunWith({"-c", odd}, Progress(true, 1));
  EXPECT_THAT(drawn.err, StartsWith("\rquav-scan: " + shown + ": "));
  ASSERT_EQ(unlink(odd.c_str()), 0);
  const Outcome missing = RunWith({"-q", odd});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "quav-scan: " + shown + ": No such file or directory\n");
}

// Runs over parts of the inputs, merged, give byte for byte what one run over all of them gives,
// whichever form the parts were written in.
TEST_F(QuavScan, MergesListsAsOneRunOverAllTheirInputs) {
  const std::string counts = dir / "part1.counts";
  const std::string resultFile = dir / "part2.txt";
  ASSERT_EQ(RunWith({"-q", "--counts", "-o", counts, mail, other}).status, 0);
  ASSERT_EQ(RunWith({"-q", "-o", resultFile, other}).status, 0);
  const std::string plainList = RunWith({"-q", mail}).out;
  const std::vector<std::vector<std::string>> forms = {
      {},     {"--counts"}, {"--csv"},    {"--json"},
      {"-u"}, {"-c"},       {"-u", "-c"}, {"--files-with-counts"}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.empty() ? "the list" : form[0] + (form.size() > 1 ? " " + form[1] : ""));
    std::vector<std::string> single = form;
    single.insert(single.end(), {mail, other, other, mail, plain});
    std::vector<std::string> merged = form;
    merged.insert(merged.end(), {"--merge", counts, resultFile, "-"});
    const Outcome one = RunWith(single);
    const int input = testing::PipeHolding(plainList);
    const Outcome parts = RunWith(merged, Input(input));
    close(input);
    EXPECT_EQ(parts.status, 0);
    EXPECT_EQ(parts.out, one.out);
    if (form != forms.back()) {
      EXPECT_EQ(parts.err, one.err);
    }
  }
  // Into a result file, and with no list at all.
  const std::string merged = dir / "merged.txt";
  ASSERT_EQ(RunWith({"-q", "--merge", "-o", merged, counts, resultFile}).status, 0);
  ASSERT_EQ(RunWith({"-q", "-o", resultFile, mail, other, other}).status, 0);
  EXPECT_EQ(ReadFile(merged), ReadFile(resultFile));
  const std::string empty = dir / "empty.txt";
  WriteFile(empty, "");
  const Outcome none = RunWith({"-q", "-c", "--merge", empty});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "0\n");
}

// A merge is all or nothing: a list that is not exactly what a run writes is refused, naming
// its line, and then nothing is merged, printed or saved.
TEST_F(QuavScan, RefusesToMergeWhatNoRunWrote) {
  const std::string good = dir / "good.counts";
  WriteFile(good, "2\tinfo@example.com\n");
  const std::string counted =
      "a counts line (the first line held a TAB) is COUNT<TAB>ITEM, COUNT a number from 1";
  const struct {
    const char* name;
    std::string text;
    std::string error;  // after "NAME:"
  } rows[] = {
      {"a counts line cut short", "1\ta@b.com\n2\tb@x",
       "2: the last line has no line end: the "
       "list was cut short"},
      {"a plain list cut short", "a@b.com\r\nb@x.c",
       "2: the last line has no line end: the "
       "list was cut short"},
      {"a bare count", "1\ta@b.com\n2\n", "2: " + counted},
      {"a space for the TAB", "1\ta@b.com\n3 c@b.com\n", "2: " + counted},
      {"a count that is not a number", "3x\ta@b.com\n", "1: " + counted},
      {"a negative count", "-2\ta@b.com\n", "1: " + counted},
      {"a count of nought", "0\ta@b.com\n", "1: " + counted},
      {"a count with a leading nought", "02\ta@b.com\n", "1: " + counted},
      {"a count of 2^70", "1180591620717411303424\ta@b.com\n", "1: " + counted},
      {"counts too large to add up", "9223372036854775807\ta@b.com\n1\tb@b.com\n",
       "2: more items than can be counted"},
      {"an item twice in a counts list", "1\ta@b.com\n1\ta@b.com\n",
       "2: out of order, or twice: a counts list is sorted, each item once"},
      {"a list out of order (/etc/passwd)",
       "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n",
       "2: out of order: a plain list is sorted"},
      {"a TAB in a plain list", "a@b.com\nb\tc@b.com\n",
       "2: a TAB in a plain list, whose first line held none"},
      {"line ends of two kinds", "a@b.com\r\nb@b.com\n",
       "2: a line ends with LF where the others end CR LF"},
      {"a blank line", "a@b.com\n\n", "2: an empty item: no run writes a blank line"},
      {"bytes that are not UTF-8", "caf\xC3@x.com\n",
       "1: not an item: a control character, or bytes that are not UTF-8"},
      {"a binary file",
       std::string("\x7F"
                   "ELF\x02\x01\x01\0\0\n",
                   10),
       "1: not an item: a control character, or bytes that are not UTF-8"},
      {"--csv output", "item,count\na@b.com,2\n",
       "1: --csv output: --merge reads --counts output or a plain list"},
      {"--json output", "{\"item\": \"a@b.com\", \"count\": 2}\n",
       "1: --json output: --merge reads --counts output or a plain list"},
      {"a bad last line after a long list",
       [] {
         std::string text;
         for (int i = 0; i < 20000; ++i)
           text.append("a").append(std::to_string(100000 + i)).append("@x.com\n");
         return text + "caf\xC3\xA9@x.com";
       }(),
       "20001: the last line has no line end: the list was cut short"},
  };
  const std::string result = dir / "result.txt";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bad = dir / "bad.counts";
    WriteFile(bad, row.text);
    WriteFile(result, "old\r\n");
    const Outcome printed = RunWith({"-q", "--counts", "--merge", good, bad});
    EXPECT_EQ(printed.status, 2);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "quav-scan: " + bad + ":" + row.error + ".\n");
    const Outcome saved = RunWith({"-q", "--merge", "-o", result, good, bad});
    EXPECT_EQ(saved.status, 2);
    EXPECT_EQ(saved.err, printed.err + "quav-scan: " + result +
                             ": not written, as not every list could be merged\n");
    EXPECT_EQ(ReadFile(result), "old\r\n");
  }
  // A shard that is missing is no smaller sum either.
  const std::string missing = dir / "none.counts";
  WriteFile(result, "old\r\n");
  const Outcome r = RunWith({"-q", "--merge", "-o", result, good, missing});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quav-scan: " + missing + ": No such file or directory\nquav-scan: " + result +
                       ": not written, as not every list could be merged\n");
  EXPECT_EQ(ReadFile(result), "old\r\n");
}

TEST_F(QuavScan, ListsEachItemWithTheFileItCameFrom) {
  const std::string odd = dir / "tab\there.txt";
  WriteFile(odd, " b@x.net ");
  const std::string twice = dir / "twice.txt";
  WriteFile(twice, " b@x.net b@x.net ");
  const std::string m = mail + ":";
  const std::string o = other + ":";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {"sorted by item, then by path",
       {"-q", "-H", other, mail, other},
       m + "<mario@example.org\n" + m + "b@x.net\n" + m + "info@example.com\n" + o +
           "info@example.com\n" + o + "info@example.com\n" + o + "Zed@y.it\n" + o + "Zed@y.it\n"},
      {"each pair once",
       {"-q", "-H", "-u", other, mail, other},
       m + "<mario@example.org\n" + m + "b@x.net\n" + m + "info@example.com\n" + o +
           "info@example.com\n" + o + "Zed@y.it\n"},
      {"an item twice in one file, once", {"-q", "-H", "-u", twice}, twice + ":b@x.net\n"},
      {"control characters of a name as ?", {"-q", "-H", odd}, dir / "tab?here.txt:b@x.net\n"},
      {"the name ended by NUL", {"-q", "-H", "--null", odd}, odd + kNul + "b@x.net\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = RunWith(row.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, row.out);
  }
}

TEST_F(QuavScan, NamesTheFilesThatGaveItems) {
  const std::string odd = dir / "line\nbreak.txt";
  WriteFile(odd, " x@y.com ");
  const std::string result = dir / "result.txt";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  } rows[] = {
      {"in the order given", {"-l", other, plain, mail}, 0, other + "\n" + mail + "\n"},
      {"control characters shown as ?", {"-l", odd}, 0, dir / "line?break.txt\n"},
      {"ended by NUL, as they are", {"-l", "--null", odd, mail}, 0, odd + kNul + mail + kNul},
      {"none", {"-l", plain}, 1, ""},
      {"the list to the result file", {"-l", "--counts", "-o", result, mail}, 0, mail + "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = RunWith(row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
  }
  EXPECT_EQ(ReadFile(result), "1\t<mario@example.org\n1\tb@x.net\n1\tinfo@example.com\n");
  EXPECT_EQ(RunWith({"-q", "--null", "--files-with-counts", mail}).err, "");
  EXPECT_EQ(RunWith({"--null", "--files-with-counts", "-c", mail}).err, mail + kNul + "3\t3\n");
}

TEST_F(QuavScan, ReadsTheNamesOfItsInputsFromAList) {
  const std::string odd = dir / "line\nbreak.txt";
  WriteFile(odd, " x@y.com ");
  const std::string lines = dir / "list.txt";
  WriteFile(lines, other + "\n\n" + plain + "\n");
  const std::string nulls = dir / "list.nul";
  WriteFile(nulls, odd + kNul + mail + kNul);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
  } rows[] = {
      {"after the operands",
       {"-q", "--files-from", lines, mail},
       "",
       0,
       "<mario@example.org\nb@x.net\ninfo@example.com\ninfo@example.com\nZed@y.it\n"},
      {"ended by NUL",
       {"-q", "--null", "--files-from", nulls},
       "",
       0,
       "<mario@example.org\nb@x.net\ninfo@example.com\nx@y.com\n"},
      {"from standard input",
       {"-q", "-l", "--null", "--files-from=-"},
       odd + kNul + plain,
       0,
       odd + kNul},
      {"an empty list", {"-q", "--files-from=-"}, "", 1, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int input = testing::PipeHolding(row.input);
    const Outcome r = RunWith(row.args, Input(input));
    close(input);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, row.out);
  }
  const std::string missing = dir / "gone.txt";
  const Outcome none = RunWith({"-q", "--files-from", missing, mail});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "quav-scan: " + missing + ": No such file or directory\n");
  const int input = testing::PipeHolding("-\n");
  const Outcome both = RunWith({"-q", "--files-from=-"}, Input(input));
  close(input);
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(
      both.err,
      "quav-scan: standard input holds the --files-from list, and cannot be a FILE as well\n");
}

TEST_F(QuavScan, ReadsStandardInput) {
  const int input = testing::PipeHolding(" x a@b.com\r\n");
  const Outcome r = RunWith({"-q", "-", other}, Input(input));
  close(input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a@b.com\ninfo@example.com\nZed@y.it\n");
}

// As grep: no FILE is standard input, and with -r the current folder, its files named without
// "./".
TEST_F(QuavScan, ReadsStandardInputOrTheCurrentFolderWhenNoFileIsNamed) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-q"}, {"-q", "--"}}) {
    const int input = testing::PipeHolding(" x a@b.com\r\n");
    const Outcome r = RunWith(args, Input(input));
    close(input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a@b.com\n");
  }
  const std::string before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const Outcome r = RunWith({"-q", "-r", "-l"});
  std::filesystem::current_path(before);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "mail.txt\nother.txt\n");
}

TEST_F(QuavScan, ReportsTroubleAndGoesOn) {
  const std::string missing = dir / "gone.txt";
  const Outcome r = RunWith({missing, mail});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "<mario@example.org\nb@x.net\ninfo@example.com\n");
  EXPECT_EQ(r.err, "quav-scan: " + missing + ": No such file or directory\n");

  const std::string unwritable = dir / "nofolder/out.txt";
  const Outcome save = RunWith({"-q", "-o", unwritable, mail});
  EXPECT_EQ(save.status, 2);
  EXPECT_EQ(save.err, "quav-scan: " + unwritable + ": cannot create: No such file or directory\n");
}

// Messages as grep gives them, with the system's reason: the texts of the window's table ("Invalid
// filename", "I/O error 6") say nothing on Linux.
TEST_F(QuavScan, SaysWhatTheSystemSaidAboutEachFile) {
  const std::string loop = dir / "loop";
  std::filesystem::create_symlink(loop, loop);
  const std::string longName = dir / std::string(300, 'n');
  const std::string socketName = dir / "socket";
  const int socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketName.c_str());
  ASSERT_EQ(bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string folder = dir / "adir";
  std::filesystem::create_directory(folder);
  // Held as a delivery agent holds a mailbox it writes to.
  const int held = open(other.c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {"a missing file", {dir / "gone.txt"}, dir / "gone.txt: No such file or directory"},
      {"a missing folder", {dir / "no/a.txt"}, dir / "no/a.txt: No such file or directory"},
      {"a loop of links", {loop}, loop + ": Too many levels of symbolic links"},
      {"a name too long", {longName}, longName + ": File name too long"},
      {"a socket", {socketName}, socketName + ": No such device or address"},
      {"a file that cannot be read", {"/proc/self/mem"}, "/proc/self/mem: Input/output error"},
      {"a file locked for writing", {other}, other + ": locked for writing by another program"},
      {"a folder as the result file",
       {"-o", folder, mail},
       folder + ": cannot create: Is a directory"},
      {"a full disk", {"-o", "/dev/full", mail}, "/dev/full: write error: No space left on device"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Outcome r = RunWith(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "quav-scan: " + row.err + "\n");
  }
  close(held);
  close(socketFd);
}

TEST_F(QuavScan, WarnsAboutMoreThanTenTerminators) {
  const Outcome r = RunWith({"-q", "-t", "a;b;c;d;e;f;g;h;i;j;.com", mail});
  EXPECT_THAT(r.err, HasSubstr("more than 10 terminators"));
}

TEST_F(QuavScan, WarnsOnceAboutSettingsThatCanNeverMatch) {
  const std::string warning =
      "quav-scan: warning: the text holds only the characters from space to z, so these never "
      "match:";
  const struct {
    const char* name;
    std::vector<std::string> settings;
    std::string never;  // the end of the warning; empty for none
  } rows[] = {
      {"a bar", {"-s", "|"}, " start character \"|\""},
      {"a tab", {"-s", "\t"}, " start character \"\\x09\""},
      {"one terminator of two", {"-t", ".com|;.net"}, " terminator \".com|\""},
      {"start and terminators",
       {"-s", "~", "-t", "\x7F;.it;{a}"},
       " start character \"~\", terminator \"\\x7F\", terminator \"{a}\""},
      {"the defaults", {}, ""},
      {"the edges of the range", {"-s", "z", "-t", " ;z"}, ""},
      {"no start character", {"-s", ""}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.settings;
    args.insert(args.end(), {"-q", mail, other});
    const Outcome r = RunWith(args);
    EXPECT_EQ(r.err, row.never.empty() ? "" : warning + row.never + "\n");
  }
}

TEST_F(QuavScan, RefusesBadUsage) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* complaint;
  } rows[] = {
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
      {"empty result file name", {"-o", "", "x"}, "--output"},
      {"empty result file name after =", {"--output=", "x"}, "--output"},
      {"empty number after =", {"--back=", "x"}, "--back"},
      {"names and the count", {"-l", "-c", "x"}, "--files-with-matches and --count"},
      {"names and a format on standard output", {"-l", "--csv", "x"}, "need --output"},
      {"a merge of folders", {"--merge", "-r", "x"}, "--merge reads lists"},
      {"file names and a result file", {"-H", "-o", "y", "x"}, "--with-filename prints"},
      {"file names and a format", {"-H", "--json", "x"}, "--with-filename prints"},
      {"a merge of archives", {"--merge", "-z", "x"}, "--merge reads lists"},
      {"an empty list name", {"--files-from=", "x"}, "--files-from"},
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
  // What -o promises of the old file holds except where the help says.
  EXPECT_THAT(help.out, HasSubstr("only SIGKILL\n"
                                  "                              or a system crash during an "
                                  "overwrite in place"));
  // And the rule of the result file after trouble, as the man page and the program have it.
  EXPECT_THAT(help.out, HasSubstr("After status 2 the result file of -o is not\nwritten"));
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
  EXPECT_THAT(RunWith({"-q", "--", "--start="}).err,
              HasSubstr("--start=: No such file or directory"));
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
  if (!testing::AddressSpaceLimitsHold()) GTEST_SKIP() << testing::kNoAddressSpaceLimits;
  // Four million distinct items cannot be listed in 48 MiB more than the test itself takes.
  // Written a line at a time: a text built whole in memory would leave the child its freed room
  // to list them in.
  const std::string many = dir / "many.txt";
  {
    std::ofstream file(many, std::ios::binary);
    char item[32];
    for (int i = 0; i < 4'000'000; ++i) {
      file.write(item, std::snprintf(item, sizeof item, " a%07d@x.com", i));
    }
    ASSERT_TRUE(file.flush());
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
  // A count alone keeps no list, and fits in that room whatever the number of items.
  const Outcome counted = RunInChild(dir, {"-c", many}, limit);
  EXPECT_EQ(counted.status, 0);
  EXPECT_EQ(counted.out, "4000000\n");
  EXPECT_EQ(counted.err, "");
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

TEST_F(QuavScan, ReadsEveryInputOnThisThreadWhenNoOtherCanStart) {
  // Several inputs are read on several threads at once; when none can be started, this one reads
  // them all, and none is lost.
  std::vector<std::string> args = {"-q"};
  std::string expected;
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    args.push_back(dir / name);
    WriteFile(args.back(), std::string(" ") + name + "@example.org\n");
    chmod(args.back().c_str(), 0644);
    expected += std::string(name) + "@example.org\n";
  }
  chmod(dir.path().c_str(), 0755);  // for the user nobody
  const Outcome r = RunInChild(dir, args, [] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    const rlimit one{1, 1};
    setrlimit(RLIMIT_NPROC, &one);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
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
      EXPECT_EQ(r.err, row.terminal ? "Numero occorrenze estratte : 3\n" : "");
    }
  }
  EXPECT_EQ(RunWith({"-q", mail}, Progress(true, 1)).err, "");
}

// A run that lasts past the threshold shows the line for each of its steps, whatever the size of
// its inputs; a run shorter than that shows none. The threshold stands for the time: 0 is a run
// already past it, an hour one that never gets there.
TEST_F(QuavScan, DrawsTheProgressLineForALongRunThroughEveryStep) {
  const std::string saved = dir / "saved.txt";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::chrono::milliseconds after;
    std::vector<std::string> steps;  // in the order drawn; none for no line
  } rows[] = {
      {"short run", {"-o", saved, mail}, std::chrono::hours(1), {}},
      {"long run, saved", {"-o", saved, mail}, std::chrono::milliseconds(0), {"sorting", "saving"}},
      {"long run, printed", {mail}, std::chrono::milliseconds(0), {"sorting", "writing"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunOptions options = Progress(true, std::numeric_limits<std::uint64_t>::max());
    options.progressAfter = row.after;
    const Outcome r = RunWith(row.args, options);
    EXPECT_EQ(r.status, 0);
    if (row.steps.empty()) {
      EXPECT_EQ(r.err, "Numero occorrenze estratte : 3\n");
      continue;
    }
    EXPECT_THAT(r.err, StartsWith("\rquav-scan: " + mail + ": "));
    std::size_t at = 0;
    for (const std::string& step : row.steps) {
      at = r.err.find("\rquav-scan: " + mail + ": " + step + "\033[K", at);
      EXPECT_NE(at, std::string::npos) << step;
    }
    EXPECT_THAT(r.err, EndsWith("\033[K\r\033[KNumero occorrenze estratte : 3\n"));
  }
  EXPECT_EQ(ReadFile(saved), "<mario@example.org\r\nb@x.net\r\ninfo@example.com\r\n");
}

// A message said in the middle of a long run comes on a line of its own, the progress line erased
// first.
TEST_F(QuavScan, ErasesTheProgressLineBeforeAMessage) {
  RunOptions options = Progress(true, std::numeric_limits<std::uint64_t>::max());
  options.progressAfter = std::chrono::milliseconds(0);
  const std::string unwritable = dir / "none/saved.txt";
  const Outcome r = RunWith({"-o", unwritable, mail}, options);
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("saving\033[K\r\033[Kquav-scan: "));
}

// Standard error that cuts a file short the first time the progress line shows figures, that is
// while the file is being read: a file that shrinks under quav-scan, with nothing outside the
// test.
class CutsAFileOnProgress : public std::stringbuf {
 public:
  CutsAFileOnProgress(std::string file, off_t to) : file_(std::move(file)), to_(to) {}
  bool cut() const { return cut_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!cut_ && std::string_view(s, static_cast<std::size_t>(n)).find(" MiB") != npos) {
      cut_ = truncate(file_.c_str(), to_) == 0;
    }
    return std::stringbuf::xsputn(s, n);
  }

 private:
  static constexpr auto npos = std::string_view::npos;
  std::string file_;
  off_t to_;
  bool cut_ = false;
};

// The items read before the file shrank count, and the run says that the file changed, under
// either rule set; that is no trouble of the run's own, so the exit status is what the items
// make it.
TEST_F(QuavScan, WarnsOfAFileThatShrankWhileItWasRead) {
  const std::string big = dir / "big.txt";
  // Not mail: a text that begins like a message would be read by the mail reader.
  std::string text = "Users\n";
  for (int i = 0; i < 400000; ++i) text += "From: user" + std::to_string(i) + "@example.com\n";
  for (const std::vector<std::string>& rules : {std::vector<std::string>{}, {"--addresses"}}) {
    SCOPED_TRACE(rules.empty() ? "delimited strings" : "addresses");
    WriteFile(big, text);
    CutsAFileOnProgress errBuffer(big, 1 << 20);
    std::ostream err(&errBuffer);
    std::ostringstream out;
    std::vector<std::string> args = rules;
    args.insert(args.end(), {"-c", big});
    const int status = cli::Run(args, out, err, Progress(true, 1));
    ASSERT_TRUE(errBuffer.cut());
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.str(), "0\n");
    EXPECT_LT(std::stoll(out.str()), 400000);
    EXPECT_THAT(errBuffer.str(), HasSubstr("\r\033[Kquav-scan: warning: " + big +
                                           ": file changed while it was read\n"));
  }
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
