#include "engine/text_loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "engine/error.h"
#include "engine/scanner.h"
#include "engine/stream_scan.h"
#include "test_support.h"

namespace quav {
namespace {

using testing::TempDir;
using testing::WriteFile;

std::string LoadBytes(const TempDir& dir, const std::string& bytes) {
  const std::string name = dir / "input.txt";
  WriteFile(name, bytes);
  TextBuffer text;
  LoadWorkText(name, text);
  return std::string(text.view());
}

TEST(LoadWorkText, FlattensLinesAndFilters) {
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } rows[] = {
      {"empty file", "", ""},
      {"only line breaks", "\r\n\n\r\n\r", ""},
      {"LF joins lines", "abc\ndef", "abcdef"},
      {"CR LF joins lines", "abc\r\ndef", "abcdef"},
      {"lone CR dropped", "ab\rcd", "abcd"},
      {"tab to space", "ab\tcd", "ab cd"},
      {"braces and tilde to space", "a{b}~c", "a b  c"},
      {"accented Latin-1 letter", "citt\xE0", "citt "},
      {"DEL and high bytes",
       "a\x7F"
       "b\x80\xFF"
       "c",
       "a b  c"},
      {"NUL kept as a space", std::string("a\0b", 3), "a b"},
      {"range ends kept", " !z`[@", " !z`[@"},
      {"Ctrl-Z at a line start ends the text", "one\r\ntwo\r\n\x1Athree", "onetwo"},
      {"Ctrl-Z inside a line is a space", "one\x1Atwo", "one two"},
      {"Ctrl-Z as first byte",
       "\x1A"
       "abc",
       ""},
      {"Ctrl-Z after a CR is inside the line",
       "a\n\r\x1A"
       "b",
       "a b"},
      {"no final line break", "last line", "last line"},
      {"final LF adds nothing", "x@y.com\n", "x@y.com"},
      {"example from the window", "Scrivere a:\r\nmario@example.org",
       "Scrivere a:mario@example.org"},
      {"long line read whole", std::string(7000, 'q') + "\n" + std::string(33, 'r'),
       std::string(7000, 'q') + std::string(33, 'r')},
      // Breaks at every offset of a 16-byte block, and a Ctrl-Z right after a block's last LF.
      {"breaks across blocks",
       "0123456789abcde\n\x1A"
       "fghijklmnopqrstuvwxyz",
       "0123456789abcde"},
      {"dense breaks", "a\nb\r\nc\rd\n\ne\tf\x1A\ng\n\r\n\n\rh\x7Bi\nj\nk\nl\nm\nnopqrstuvwxyz",
       "abcde f gh ijklmnopqrstuvwxyz"},
  };
  TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(LoadBytes(dir, row.bytes), row.expected);
  }
}

TEST(LoadWorkText, ReadsAPipe) {
  const int input = testing::PipeHolding("a@b.com\r\nc\td");
  TextBuffer text;
  LoadWorkTextFromDescriptor(input, text);
  close(input);
  EXPECT_EQ(text.view(), "a@b.comc d");
}

// Runs `load` in a child process, after `prepare`, and says what it threw: "code N, cause E" for
// a quav::Error (E the system's error number it carries), "none", or "something else". A child
// keeps privilege drops and limits away from the tests. What `prepare` returns undoes it before
// the error is looked at (the sanitizers need spare descriptors to inspect objects).
std::string ErrorInChild(const std::function<std::function<void()>()>& prepare,
                         const std::function<void()>& load) {
  int channel[2];
  if (pipe(channel) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    const std::function<void()> undo = prepare();
    std::string seen = "none";
    try {
      load();
    } catch (const Error& e) {
      undo();
      seen = "code " + std::to_string(e.code()) + ", cause " + std::to_string(e.systemError());
    } catch (...) {
      seen = "something else";
    }
    const ssize_t written = write(channel[1], seen.data(), seen.size());
    _exit(written == static_cast<ssize_t>(seen.size()) ? 0 : 1);
  }
  close(channel[1]);
  std::string seen;
  char buffer[256];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seen : "child failed: " + seen;
}

TEST(LoadWorkText, ReportsFailuresWithTheirCodes) {
  TempDir dir;
  const std::string existing = dir / "here.txt";
  WriteFile(existing, "a@b.com");
  const std::string secret = dir / "secret.txt";
  WriteFile(secret, "a@b.com");
  chmod(secret.c_str(), 0);
  chmod(dir.path().c_str(), 0755);

  using Undo = std::function<void()>;
  const auto nothing = [] { return Undo([] {}); };
  // Root reads anything, so the permission case runs as an ordinary user.
  const auto becomeNobody = [] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(254);
    return Undo([] {});
  };
  const auto fewDescriptors = [] {
    rlimit previous{};
    getrlimit(RLIMIT_NOFILE, &previous);
    const rlimit limit{3, previous.rlim_max};
    setrlimit(RLIMIT_NOFILE, &limit);
    return Undo([previous] { setrlimit(RLIMIT_NOFILE, &previous); });
  };
  const struct {
    const char* name;
    std::function<std::function<void()>()> prepare;
    std::string fileName;
    std::string thrown;  // the table's code, and the system's cause that comes with it
  } rows[] = {
      {"missing file", nothing, dir / "none.txt", "code 2, cause " + std::to_string(ENOENT)},
      {"missing folder", nothing, dir / "nofolder/none.txt",
       "code 3, cause " + std::to_string(ENOENT)},
      {"file used as a folder", nothing, existing + "/x.txt",
       "code 3, cause " + std::to_string(ENOTDIR)},
      {"folder as file", nothing, dir.path().string(), "code 5, cause " + std::to_string(EISDIR)},
      {"no permission", becomeNobody, secret, "code 5, cause " + std::to_string(EACCES)},
      {"too many open files", fewDescriptors, existing, "code 4, cause " + std::to_string(EMFILE)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ErrorInChild(row.prepare,
                           [&] {
                             TextBuffer text;
                             LoadWorkText(row.fileName, text);
                           }),
              row.thrown);
  }
}

TEST(LoadWorkText, MessagesFollowTheCode) {
  const struct {
    int code;
    const char* shown;
  } rows[] = {{2, "File not found."},     {3, "Invalid filename."}, {4, "Too many open files."},
              {5, "File access denied."}, {32, "I/O error 32."},    {28, "I/O error 28."}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(InOutError(row.code).DisplayText(), row.shown);
  }
  EXPECT_EQ(Error::WithFullStop("ends."), "ends.");
  EXPECT_EQ(Error::WithFullStop("ends!"), "ends!");
  EXPECT_EQ(Error::WithFullStop(""), "");
}

// A writer's lock of either kind, fcntl or flock, held by another process, makes both the
// whole-text loader and the streaming scan fail with code 32; once it is gone, both read again.
TEST(LoadWorkText, FailsWhileAnotherProgramHoldsAWriteLock) {
  TempDir dir;
  const std::string name = dir / "busy.txt";
  WriteFile(name, "a@b.com");
  const struct {
    const char* name;
    bool (*lock)(int fd);
  } kinds[] = {
      {"fcntl",
       [](int fd) {
         struct flock lock {};
         lock.l_type = F_WRLCK;
         lock.l_whence = SEEK_SET;
         return fcntl(fd, F_SETLK, &lock) == 0;
       }},
      {"flock", [](int fd) { return flock(fd, LOCK_EX) == 0; }},
  };
  const struct {
    const char* name;
    std::function<std::string()> load;
  } loaders[] = {
      {"LoadWorkText",
       [&] {
         TextBuffer text;
         LoadWorkText(name, text);
         return std::string(text.view());
       }},
      {"ScanFile",
       [&] {
         TScanSettings settings;
         settings.Terminators = "b";
         KeyArray keys;
         ResultList list;
         ScanFile(
             name,
             ScanRules(DelimitedRules(settings, keys, ExtKeys(settings.Terminators, keys).count)),
             list);
         return list.empty() ? std::string() : std::string(list[0]);
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
      const int fd = open(name.c_str(), O_RDWR);
      const char ok = kind.lock(fd) ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    char ok = 'n';
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    for (const auto& loader : loaders) {
      SCOPED_TRACE(loader.name);
      try {
        loader.load();
        ADD_FAILURE() << "loading a write-locked file succeeded";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), 32);
        EXPECT_EQ(e.DisplayText(), "I/O error 32.");
      }
    }
    (void)!write(release[1], "x", 1);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(loaders[0].load(), "a@b.com");  // free again once the writer is gone
    EXPECT_EQ(loaders[1].load(), "a@b");
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  }
}

// A read that really fails: the kernel refuses to read a process's own memory at address 0 with
// EIO, whose number is the code that means "access denied"; it must show as an I/O error.
TEST(LoadWorkText, AFailingReadIsAnIoErrorNotAccessDenied) {
  TextBuffer text;
  try {
    LoadWorkText("/proc/self/mem", text);
    ADD_FAILURE() << "reading /proc/self/mem succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), 1117);
    EXPECT_EQ(e.DisplayText(), "I/O error 1117.");
  }
  TScanSettings settings;
  KeyArray keys;
  ResultList list;
  EXPECT_THROW(
      ScanFile("/proc/self/mem",
               ScanRules(DelimitedRules(settings, keys, ExtKeys(".com", keys).count)), list),
      Error);
}

TEST(LoadWorkText, SystemErrorNumbersNeverTakeAnotherCodesMeaning) {
  const struct {
    int err;
    int code;
  } rows[] = {{ENOENT, 2}, {ENOTDIR, 3}, {ELOOP, 3},    {EMFILE, 4},   {EACCES, 5},
              {EISDIR, 5}, {EIO, 1117},  {ESRCH, 1003}, {EPIPE, 1032}, {ENOSPC, ENOSPC}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.err);
    EXPECT_EQ(CodeForSystemError(row.err), row.code);
  }
}

}  // namespace
}  // namespace quav

namespace quav {
namespace {

// A large file is read whole, and what stands at its middle, where a scan on two threads splits
// it, comes out by the rules.
TEST(LoadWorkText, LargeFilesReadWholeAcrossTheSeam) {
  TempDir dir;
  const std::size_t size = std::size_t{33} << 20;
  const std::size_t mid = size / 2;
  std::string bytes(size, 'a');
  for (std::size_t i = 0; i < size; i += 61) bytes[i] = '\n';
  for (std::size_t i = 7; i < size; i += 97) bytes[i] = '\r';
  for (std::size_t i = 3; i < size; i += 89) bytes[i] = '\xE9';
  const struct {
    const char* name;
    std::string seam;  // the bytes placed at mid - 1 and mid
  } rows[] = {{"ordinary", "xy"},
              {"mark after a line break", "\n\x1A"},
              {"mark inside a line", "x\x1A"},
              {"CR LF across", "\r\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string raw = bytes;
    raw.replace(mid - 1, 2, row.seam);
    const std::string name = dir / "large.txt";
    WriteFile(name, raw);
    TextBuffer text;
    LoadWorkText(name, text);
    std::string expected = raw;
    expected.resize(FlattenInPlace(expected.data(), expected.size()));
    ASSERT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text.view() == expected);
  }
}

}  // namespace
}  // namespace quav
