// Fuzzes loading and scanning: the settings come from the first bytes of the input, the file from
// the rest. The engine must agree with the plain implementation, and the streaming scan with the
// whole-text scan, for pieces down to one byte, several threads, each way of reading a file, and a
// pipe.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/internal/cpu_dispatch.h"
#include "engine/internal/flatten_around.h"
#include "engine/internal/test_switches.h"
#include "engine/result_list.h"
#include "engine/scanner.h"
#include "engine/stream_scan.h"
#include "engine/text_loader.h"
#include "plain_reference.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t n) {
    std::string s;
    while (n-- > 0 && at_ < size_) s.push_back(static_cast<char>(data_[at_++]));
    return s;
  }
  std::int32_t Number() {
    static const std::int32_t kChoices[] = {-7, 0, 1, 2, 3, 5, 30, 40, 64, 65, 100, 2147483647};
    const std::uint8_t b = Byte();
    if (b < 200) return kChoices[b % 12];
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
    return static_cast<std::int32_t>(v);
  }
  std::string Rest() { return Bytes(size_ - at_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<quav::detail::CpuLevel> levels = quav::detail::MachineLevels();
  Input in(data, size);
  quav::TScanSettings settings;
  settings.SearchWord = in.Bytes(in.Byte() % 4);
  const std::uint8_t start = in.Byte();
  settings.StartChar = start % 3 == 0 ? "" : start % 3 == 1 ? " " : in.Bytes(1);
  settings.MaxBack = in.Number();
  settings.Terminators = in.Bytes(in.Byte() % 24);
  settings.MaxAhead = in.Number();
  const std::string bytes = in.Rest();

  const std::string expectedText = quav::plain::Load(bytes);
  std::string loaded;
  // Every level of the processor's instructions, the plain loops included.
  for (const quav::detail::CpuLevel level : levels) {
    const quav::detail::ScopedCpuLevel cap(level);
    loaded = bytes;
    loaded.resize(quav::FlattenInPlace(loaded.data(), loaded.size()));
    Check(loaded == expectedText);
  }

  quav::KeyArray keys;
  const int keyCount = quav::ExtKeys(settings.Terminators, keys).count;
  const std::vector<std::string> expected =
      quav::plain::Scan(expectedText, settings, keys, keyCount);
  std::int64_t count = 0;
  for (const quav::detail::CpuLevel level : levels) {
    const quav::detail::ScopedCpuLevel cap(level);
    std::vector<std::string> items;
    count = quav::ScanOccurrences(loaded, settings, keys, keyCount,
                                  [&](std::string_view item) { items.emplace_back(item); });
    Check(items == expected && count == static_cast<std::int64_t>(expected.size()));
  }

  quav::ResultList list;
  Check(quav::ScanOccurrences(loaded, settings, keys, keyCount, list) == count);
  Check(list.size() == expected.size());

  // The streaming scan of the same bytes as a file, in the piece size, thread count and level the
  // input asks for.
  const quav::detail::ScopedCpuLevel cap(levels[size % levels.size()]);
  static const int fd = memfd_create("scan_fuzz", 0);
  Check(fd >= 0 && ftruncate(fd, 0) == 0);
  Check(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end(), quav::ListOrderLess);
  const auto listedOf = [](const quav::ResultList& list) {
    std::vector<std::string> listed;
    list.ForEach([&](std::string_view item) { listed.emplace_back(item); });
    return listed;
  };
  // Each stretch flattened whole, only around a one-byte search word, or changing between the two
  // at every piece.
  using quav::detail::FlattenChoice;
  struct Way {
    std::size_t piece;
    unsigned threads;
    FlattenChoice flatten;
  };
  for (const Way& way :
       {Way{1 + size % 7, 1, FlattenChoice::kMeasured},
        Way{1 + size % 5, 2 + static_cast<unsigned>(size % 3), FlattenChoice::kMeasured},
        Way{4096, 2, FlattenChoice::kWhole}, Way{1 + size % 3, 1, FlattenChoice::kAround},
        Way{1 + size % 4, 3, FlattenChoice::kAlternating},
        Way{1 + size % 6, 2, FlattenChoice::kAround}}) {
    quav::StreamOptions options;
    options.pieceSize = way.piece;
    options.threads = way.threads;
    const quav::detail::ScopedFlattenChoice flatten(way.flatten);
    // The bytes as they are: the plain loader knows no byte order marks.
    options.encoding = quav::TextEncoding::kBytes;
    Check(lseek(fd, 0, SEEK_SET) == 0);
    quav::ResultList streamed;
    const quav::ScanOutcome outcome = quav::ScanDescriptor(
        fd, quav::ScanRules(quav::DelimitedRules(settings, keys, keyCount)), streamed, options);
    Check(outcome.count == count && !outcome.stopped);
    Check(listedOf(streamed) == sorted);
  }

  // And through a pipe that holds all of it, in small pieces.
  int ends[2];
  Check(pipe2(ends, O_CLOEXEC) == 0);
  const bool fits = bytes.size() <= static_cast<std::size_t>(fcntl(ends[1], F_GETPIPE_SZ));
  if (fits) {
    Check(bytes.empty() ||
          write(ends[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  }
  close(ends[1]);
  if (fits) {
    const quav::detail::ScopedFlattenChoice flatten(size % 2 == 0 ? FlattenChoice::kAround
                                                                  : FlattenChoice::kAlternating);
    quav::StreamOptions options;
    options.pieceSize = 1 + size % 3;
    options.encoding = quav::TextEncoding::kBytes;
    quav::ResultList piped;
    const quav::ScanOutcome outcome = quav::ScanDescriptor(
        ends[0], quav::ScanRules(quav::DelimitedRules(settings, keys, keyCount)), piped, options);
    Check(outcome.count == count && !outcome.stopped);
    Check(listedOf(piped) == sorted);
  }
  close(ends[0]);
  return 0;
}
