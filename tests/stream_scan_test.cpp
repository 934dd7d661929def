// The streaming scan's own promises: progress, stop, what a failure or a stop leaves behind, and
// memory that does not grow with the input. That it finds what the whole-text scan finds is the
// differential test's job.
#include "engine/stream_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/error.h"
#include "engine/internal/flatten_around.h"
#include "engine/internal/rule_set.h"
#include "engine/internal/test_switches.h"
#include "engine/scanner.h"
#include "engine/text_buffer.h"
#include "engine/text_loader.h"
#include "test_support.h"

namespace quav {
namespace {

using testing::Listed;

using testing::TempDir;
using testing::WriteFile;

struct Scan {
  TScanSettings settings;
  KeyArray keys;
  int keyCount = ExtKeys(settings.Terminators, keys).count;
};

// Runs `body` in a child process, after `prepare`, and returns what it says it found, what it
// threw, or how the child ended otherwise.
std::string InChild(const std::function<void()>& prepare,
                    const std::function<std::string()>& body) {
  int channel[2];
  if (pipe(channel) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    prepare();
    std::string found;
    try {
      found = body();
    } catch (const std::exception& e) {
      found = std::string("threw: ") + e.what();
    }
    const bool written =
        write(channel[1], found.data(), found.size()) == static_cast<ssize_t>(found.size());
    _exit(written ? 0 : 1);
  }
  close(channel[1]);
  std::string found;
  char buffer[512];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) {
    found.append(buffer, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status))
    return found + " (died of signal " + std::to_string(WTERMSIG(status)) + ")";
  if (WEXITSTATUS(status) != 0)
    return found + " (exit " + std::to_string(WEXITSTATUS(status)) + ")";
  return found;
}

// What a scan found, to compare whole.
std::string Found(const ScanOutcome& outcome, const ResultList& list) {
  return "count " + std::to_string(outcome.count) + ", distinct " +
         std::to_string(list.distinctCount());
}

// Inputs on which the streaming scan once differed from the whole-text scan, read one byte at a
// time so that bytes are dropped between almost every two passes.
TEST(StreamScan, AgreesWithTheWholeTextWhereItOnceDiffered) {
  const struct {
    const char* name;
    TScanSettings settings;
    std::string text;
  } rows[] = {
      {"an empty item whose start is the first byte kept, after a tail that was dropped",
       TScanSettings{" x", " ", 30, " ", 30},
       "M `  x    @   .co=m;xxxxxx.net;. t;.org  scrivi @   x     M `  x      < "},
      // The NUL that stands between two neighbourhoods flattened apart was taken for the start.
      {"a NUL start character, which the flattened text never holds",
       TScanSettings{"@", std::string(1, '\0'), 40, ".org", 30},
       " < ax@y.org> b\r\n\x1A"
       "c"},
  };
  // Each piece flattened only around the search word where the settings allow it.
  const detail::ScopedFlattenChoice around(detail::FlattenChoice::kAround);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeyArray keys;
    const int keyCount = ExtKeys(row.settings.Terminators, keys).count;
    std::string loaded = row.text;
    loaded.resize(FlattenInPlace(loaded.data(), loaded.size()));
    ResultList whole;
    const std::int64_t count = ScanOccurrences(loaded, row.settings, keys, keyCount, whole);
    struct OneByte : ByteSource {
      std::string text;
      std::size_t at = 0;
      std::size_t Read(char* buffer, std::size_t) override {
        if (at == text.size()) return 0;
        buffer[0] = text[at++];
        return 1;
      }
    } source;
    source.text = row.text;
    StreamOptions options;
    options.pieceSize = 1;
    ResultList streamed;
    EXPECT_EQ(ScanSource(source, ScanRules(DelimitedRules(row.settings, keys, keyCount)), streamed,
                         options)
                  .count,
              count);
    EXPECT_EQ(Listed(streamed), Listed(whole));
  }
}

// Also where a thread runs out of memory and leaves the file to one thread, which holds less at
// once: the count and the progress are then those of a scan that had memory enough.
TEST(StreamScan, ReportsProgressUpToTheFileSize) {
  TempDir dir;
  const std::string name = dir / "mail.txt";
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += " user" + std::to_string(i) + "@example.com\r\n";
  WriteFile(name, bytes);
  const Scan scan;
  using When = detail::ScopedStretchOutOfMemory::When;
  constexpr std::size_t kNone = ~std::size_t{0};
  const struct {
    unsigned threads;
    std::size_t outOfMemory;  // the stretch that runs out of memory
    When when;
  } cases[] = {{1, kNone, When::kRunning},
               {3, kNone, When::kRunning},
               {3, 0, When::kRunning},
               {3, 2, When::kRunning},
               {3, 2, When::kStarting}};
  for (const auto& row : cases) {
    SCOPED_TRACE(std::to_string(row.threads) + " threads, out of memory " +
                 std::to_string(row.outOfMemory) +
                 (row.when == When::kStarting ? " as its thread is made" : ""));
    const unsigned threads = row.threads;
    std::optional<detail::ScopedStretchOutOfMemory> fault;
    if (row.outOfMemory != kNone) fault.emplace(row.outOfMemory, row.when);
    ScanControl control;
    std::vector<std::uint64_t> seen;
    StreamOptions options;
    options.control = &control;
    options.pieceSize = 4096;
    options.threads = threads;
    options.onProgress = [&](const ScanControl& c) { seen.push_back(c.Consumed()); };
    ResultList list;
    const ScanOutcome outcome = ScanFile(
        name, ScanRules(DelimitedRules(scan.settings, scan.keys, scan.keyCount)), list, options);
    EXPECT_FALSE(outcome.stopped);
    EXPECT_EQ(outcome.count, 20000);
    EXPECT_EQ(control.Total(), bytes.size());
    EXPECT_EQ(control.Consumed(), bytes.size());
    ASSERT_FALSE(seen.empty());  // the first piece is always reported
    EXPECT_LE(seen.back(), bytes.size());
  }
}

// A log that is written to while it is scanned is read as it was when the scan opened it: the
// scan ends, and its progress never passes the size it reports.
TEST(StreamScan, ReadsAGrowingFileAsItWasWhenOpened) {
  TempDir dir;
  const std::string name = dir / "growing.log";
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += " old" + std::to_string(i) + "@example.com\n";
  WriteFile(name, bytes);
  const Scan scan;
  for (const unsigned threads : {1u, 2u}) {
    SCOPED_TRACE(threads);
    ScanControl control;
    StreamOptions options;
    options.control = &control;
    options.pieceSize = 1024;
    options.threads = threads;
    int appended = 0;
    options.onProgress = [&](const ScanControl&) {
      std::ofstream more(name, std::ios::app);
      more << " new" << appended++ << "@example.com\n";
    };
    ResultList list;
    EXPECT_EQ(ScanFile(name, ScanRules(DelimitedRules(scan.settings, scan.keys, scan.keyCount)),
                       list, options)
                  .count,
              3000);
    EXPECT_EQ(control.Consumed(), control.Total());
    EXPECT_GT(appended, 0);
    WriteFile(name, bytes);
  }
}

// A file cut short while it is read gives the text it still holds, as far as it goes: neither a
// crash on the pages that are gone nor the zeros that fill the last page past its new end.
TEST(StreamScan, ReadsAShrinkingFileAsFarAsItGoes) {
  TempDir dir;
  const std::string name = dir / "shrinking.txt";
  // Every line ends in ".co", and only a space after it makes the terminator: the zeros past a
  // new end would read as that space and cut one more item than the file holds.
  std::string bytes;
  for (int i = 0; bytes.size() < (std::size_t{3} << 20); ++i) {
    bytes += " user" + std::to_string(i) + "@example.co\n";
  }
  Scan scan;
  scan.settings.Terminators = ".co ";
  scan.keyCount = ExtKeys(scan.settings.Terminators, scan.keys).count;
  struct Row {
    std::size_t cutTo;
    std::size_t piece;
  };
  // The next piece runs into the lost pages; or it ends on the page of the new end.
  constexpr std::size_t kAfterLostPages = (std::size_t{3} << 19) + 100;
  constexpr std::size_t kOnTheLastPage = (std::size_t{2} << 20) - 100;
  const Row rows[] = {
      {kAfterLostPages, std::size_t{1} << 20},
      {kOnTheLastPage, std::size_t{64} << 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.cutTo);
    // Each cut falls just after an item's ".co", where the zeros would make its terminator.
    std::string kept = bytes.substr(0, row.cutTo);
    kept.resize(kept.rfind(".co") + 3);
    WriteFile(name, bytes);
    ResultList expected;
    TextBuffer text;
    text.Reserve(kept.size());
    std::memcpy(text.data(), kept.data(), kept.size());
    text.Resize(FlattenInPlace(text.data(), kept.size()));
    const std::int64_t count =
        ScanOccurrences(text.view(), scan.settings, scan.keys, scan.keyCount, expected);

    ScanControl control;
    StreamOptions options;
    options.control = &control;
    options.pieceSize = row.piece;
    options.threads = 1;
    bool cut = false;
    options.onProgress = [&](const ScanControl&) {
      if (!cut) {
        cut = true;
        ASSERT_EQ(truncate(name.c_str(), static_cast<off_t>(kept.size())), 0);
      }
    };
    ResultList list;
    const ScanOutcome outcome = ScanFile(
        name, ScanRules(DelimitedRules(scan.settings, scan.keys, scan.keyCount)), list, options);
    EXPECT_EQ(outcome.count, count);
    EXPECT_TRUE(outcome.shrank);
    EXPECT_EQ(Listed(list), Listed(expected));
    // Read again as it now stands, it is whole.
    list.Clear();
    EXPECT_FALSE(ScanFile(name, ScanRules(DelimitedRules(scan.settings, scan.keys, scan.keyCount)),
                          list, options)
                     .shrank);
  }
}

TEST(StreamScan, AStoppedOrFailedScanLeavesTheListAsItWas) {
  TempDir dir;
  const std::string name = dir / "mail.txt";
  WriteFile(name, " a@example.com b@example.com ");
  const Scan scan;
  const auto listWithOneItem = [] {
    ResultList list;
    list.Add("kept@example.com");
    return list;
  };
  {
    SCOPED_TRACE("stop requested before the scan");
    ScanControl control;
    control.RequestStop();
    StreamOptions options;
    options.control = &control;
    ResultList list = listWithOneItem();
    const ScanOutcome outcome = ScanFile(
        name, ScanRules(DelimitedRules(scan.settings, scan.keys, scan.keyCount)), list, options);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.count, 0);
    EXPECT_EQ(Listed(list), std::vector<std::string>{"kept@example.com"});
  }
  {
    SCOPED_TRACE("a read that fails");
    ResultList list = listWithOneItem();
    EXPECT_THROW(ScanFile("/proc/self/mem",
                          ScanRules(DelimitedRules(scan.settings, scan.keys, scan.keyCount)), list),
                 Error);
    EXPECT_EQ(Listed(list), std::vector<std::string>{"kept@example.com"});
  }
  {
    SCOPED_TRACE("a source that fails after its first items");
    struct Failing : ByteSource {
      int calls = 0;
      std::size_t Read(char* buffer, std::size_t size) override {
        if (calls++ > 0) throw InOutError(1117);
        const std::string text = " a@example.com b@example.com ";
        const std::size_t n = std::min(size, text.size());
        text.copy(buffer, n);
        return n;
      }
    } source;
    ResultList list = listWithOneItem();
    EXPECT_THROW(
        ScanSource(source, ScanRules(DelimitedRules(scan.settings, scan.keys, scan.keyCount)),
                   list),
        Error);
    EXPECT_EQ(Listed(list), std::vector<std::string>{"kept@example.com"});
  }
}

// What a scan's progress reports tell a test's other thread, which waits on them instead of the
// clock: the scan is running (and, with nothing to read, waiting), and how much it has read.
class ProgressSeen {
 public:
  void Report(const ScanControl& control) {
    const std::lock_guard<std::mutex> lock(mutex_);
    reported_ = true;
    consumed_ = control.Consumed();
    changed_.notify_all();
  }
  // Until a report says at least `bytes` were read.
  void WaitFor(std::uint64_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return reported_ && consumed_ >= bytes; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reported_ = false;
  std::uint64_t consumed_ = 0;
};

// A FIFO that nobody writes to: opening it does not wait for a writer, and a stop request from
// another thread, made once the scan reports while it waits, ends the scan.
TEST(StreamScan, AFifoWithNoWriterCanBeStopped) {
  TempDir dir;
  const std::string name = dir / "fifo";
  ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  const Scan scan;
  ScanControl control;
  ProgressSeen seen;
  StreamOptions options;
  options.control = &control;
  options.onProgress = [&seen](const ScanControl& c) { seen.Report(c); };
  std::thread stopper([&] {
    seen.WaitFor(0);
    control.RequestStop();
  });
  ResultList list;
  const ScanOutcome outcome = ScanFile(
      name, ScanRules(DelimitedRules(scan.settings, scan.keys, scan.keyCount)), list, options);
  stopper.join();
  EXPECT_TRUE(outcome.stopped);
  EXPECT_TRUE(list.empty());
}

// The writer comes once the scan waits on the FIFO, and writes each line only once the scan has
// read the one before, so that the scan waits for input between them.
TEST(StreamScan, AFifoIsReadOnceAWriterComes) {
  TempDir dir;
  const std::string name = dir / "fifo";
  ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  ScanControl control;
  ProgressSeen seen;
  StreamOptions options;
  options.control = &control;
  options.onProgress = [&seen](const ScanControl& c) { seen.Report(c); };
  std::thread writer([&] {
    const std::string text = " a@example.com\n";
    seen.WaitFor(0);
    const int fd = open(name.c_str(), O_WRONLY);
    for (std::uint64_t i = 0; i < 3; ++i) {
      (void)!write(fd, text.data(), text.size());
      seen.WaitFor((i + 1) * text.size());
    }
    close(fd);
  });
  const Scan scan;
  ResultList list;
  const ScanOutcome outcome = ScanFile(
      name, ScanRules(DelimitedRules(scan.settings, scan.keys, scan.keyCount)), list, options);
  writer.join();
  EXPECT_EQ(outcome.count, 3);
  EXPECT_EQ(Listed(list), std::vector<std::string>(3, "a@example.com"));
}

// Without threads to be had (a user at the process limit) the scan goes on with one.
TEST(StreamScan, ScansOnOneThreadWhenNoThreadCanStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user of its own";
  TempDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string name = dir / "mail.txt";
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += " u" + std::to_string(i % 300) + "@example.com\n";
  WriteFile(name, bytes);
  const Scan scan;
  const std::string found = InChild(
      [] {
        const rlimit one{1, 1};
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) {
          _exit(3);
        }
      },
      [&] {
        // Confirm that threads really cannot start here, then scan with several asked for.
        try {
          std::thread([] {}).join();
          return std::string("a thread started");
        } catch (const std::system_error&) {
        }
        StreamOptions options;
        options.threads = 4;
        options.pieceSize = 512;
        ResultList list;
        return Found(
            ScanFile(name, ScanRules(DelimitedRules(scan.settings, scan.keys, scan.keyCount)), list,
                     options),
            list);
      });
  EXPECT_EQ(found, "count 5000, distinct 300");
}

// With windows that reach the end of the text the scan keeps the whole text, as it must, and not
// eight bytes more for every place of the search word in it.
TEST(StreamScan, KeepsNoMoreThanTheTextWhenTheWindowsReachItsEnd) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  if (!testing::AddressSpaceLimitsHold()) GTEST_SKIP() << testing::kNoAddressSpaceLimits;
  TempDir dir;
  const std::string name = dir / "dense.txt";
  std::string bytes;
  for (int i = 0; i < (1 << 24); ++i) bytes += "a@";
  WriteFile(name, bytes);
  Scan scan;
  scan.settings.MaxBack = 2147483647;
  scan.settings.MaxAhead = 2147483647;
  const std::string found = InChild(
      [&] {
        bytes = std::string();
        testing::LimitAddressSpaceToCurrentPlus(std::size_t{3} * (std::size_t{32} << 20));
      },
      [&] {
        ResultList list;
        return Found(
            ScanFile(name, ScanRules(DelimitedRules(scan.settings, scan.keys, scan.keyCount)),
                     list),
            list);
      });
  EXPECT_EQ(found, "count 0, distinct 0");
}

// With the usual windows the scan keeps a few pieces of text, however long the file: mail text
// dense with addresses, some without a terminator, so that passes wait for their window at many
// piece borders, in a file larger than the memory the scan may take. On as many threads as there
// are cores, and on more than fit in that memory: a thread that cannot start, or that runs out of
// memory, leaves the file to one thread, and the result is the same.
TEST(StreamScan, KeepsOnlyAFewPiecesOfALongMailText) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  if (!testing::AddressSpaceLimitsHold()) GTEST_SKIP() << testing::kNoAddressSpaceLimits;
  TempDir dir;
  const std::string name = dir / "mail.txt";
  const std::string line = "Da: Mario <mario@example.org>\r\nA: info@posta.de, x@y.it\r\n";
  const std::size_t lines = (std::size_t{192} << 20) / line.size();
  {
    std::string bytes;
    bytes.reserve(lines * line.size());
    for (std::size_t i = 0; i < lines; ++i) bytes += line;
    WriteFile(name, bytes);
  }
  const Scan scan;
  // With the smaller limits, threads that started and then ran out of memory kept so much of the
  // address space (the C library holds on to their stacks) that one thread could not finish.
  const struct {
    unsigned threads;
    std::size_t extraMiB;
  } cases[] = {{0, 96}, {1, 96}, {4, 96}, {16, 96}, {4, 28}, {8, 28}, {8, 36}};
  for (const auto& [threads, extraMiB] : cases) {
    StreamOptions options;
    options.threads = threads;
    const std::string found =
        InChild([&] { testing::LimitAddressSpaceToCurrentPlus(extraMiB << 20); },
                [&] {
                  ResultList list;
                  const ScanOutcome outcome = ScanFile(
                      name, ScanRules(DelimitedRules(scan.settings, scan.keys, scan.keyCount)),
                      list, options);
                  std::string items;
                  list.Unique().ForEach([&](std::string_view item) {
                    items += " [";
                    items += item;
                    items += "]";
                  });
                  return Found(outcome, list) + ":" + items;
                });
    // The second line's window reaches its ".it" from "info@": one item to the end of the line.
    EXPECT_EQ(found, "count " + std::to_string(2 * lines) +
                         ", distinct 2: [<mario@example.org] [info@posta.de, x@y.it]")
        << threads << " threads, " << extraMiB << " MiB";
  }
}

// Addresses on both sides of the 2 GiB and 4 GiB marks and at the very end of a sparse file, read
// under an address-space limit far below the file's size.
TEST(StreamScan, FindsEverythingInAFileLargerThanItsMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  if (!testing::AddressSpaceLimitsHold()) GTEST_SKIP() << testing::kNoAddressSpaceLimits;
  TempDir dir;
  const std::string name = dir / "sparse.txt";
  const std::uint64_t size = (std::uint64_t{1} << 32) + 4096;
  const std::uint64_t places[] = {0, (std::uint64_t{1} << 31) - 10, (std::uint64_t{1} << 32) - 5,
                                  (std::uint64_t{1} << 32) + 100, size - 16};
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  for (std::size_t i = 0; i < std::size(places); ++i) {
    std::string address = "u";  // built in steps: g++ 12 warns wrongly about "u" + to_string
    address += std::to_string(i);
    address += "@example.com";
    ASSERT_EQ(pwrite(fd, address.data(), address.size(), static_cast<off_t>(places[i])),
              static_cast<ssize_t>(address.size()));
  }
  close(fd);
  const Scan scan;
  const std::string found = InChild(
      [] {
        const rlimit limit{std::uint64_t{512} << 20, std::uint64_t{512} << 20};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
      },
      [&] {
        ResultList list;
        const ScanOutcome outcome = ScanFile(
            name, ScanRules(DelimitedRules(scan.settings, scan.keys, scan.keyCount)), list);
        std::string items;
        for (const std::string& item : Listed(list)) items += " " + item;
        return Found(outcome, list) + ":" + items;
      });
  EXPECT_EQ(found,
            "count 5, distinct 5: u0@example.com u1@example.com u2@example.com u3@example.com "
            "u4@example.com");
}

}  // namespace
}  // namespace quav
