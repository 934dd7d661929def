// The part of `quav-scan -o` that no scan can take away: getting every byte of the input into the
// cores, on every core, the fastest way this machine offers, and saving a result file of the same
// size over the old one with the program's own save (written, flushed to the disk, renamed over
// the old file, which is then freed). Prints both times, so that bench/run.sh can say how much of
// a run is left for flattening, finding, counting and sorting items.
//
// The fastest way to read depends on the machine: where the kernel maps the page cache in large
// pieces, reading it in place through a moving mapping saves the copy; where every new page is a
// fault of its own (and page-table updates are dear, as in some virtual machines), pread() into a
// small buffer that stays in the core's cache wins. Both are timed, alternating, and the floor is
// the faster median.
//
// Usage: read_save_floor INPUT RESULT_FILE RESULT_BYTES [RUNS]
// Prints: read SECONDS s mapped SECONDS s pread SECONDS s save SECONDS s
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/file_save.h"

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Every byte of `size` bytes folded into `folded`, so that no read can be left out; eight
// independent words, so that the fold keeps up with memory.
void Fold(const unsigned char* bytes, std::size_t size, std::uint64_t (&folded)[8]) {
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    for (std::size_t w = 0; w < 8; ++w) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i + 8 * w, 8);
      folded[w] |= word;
    }
  }
  for (; i < size; ++i) folded[0] |= bytes[i];
}

// [from, to) through read-only mappings of 4 MiB moved along the stretch.
std::uint64_t ReadMapped(int fd, std::uint64_t from, std::uint64_t to) {
  constexpr std::uint64_t kWindow = std::uint64_t{4} << 20;
  std::uint64_t folded[8] = {};
  for (std::uint64_t at = from; at < to; at += kWindow) {
    const auto length = static_cast<std::size_t>(std::min(kWindow, to - at));
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(at));
    if (map == MAP_FAILED) break;
    madvise(map, length, MADV_SEQUENTIAL);
    Fold(static_cast<const unsigned char*>(map), length, folded);
    munmap(map, length);
  }
  std::uint64_t seen = 0;
  for (const std::uint64_t word : folded) seen |= word;
  return seen;
}

// [from, to) with pread() into one buffer of 256 KiB, reused: it stays in the core's own cache,
// so the fold reads what the kernel's copy just wrote there (128 KiB to 1 MiB measure the same).
std::uint64_t ReadCopied(int fd, std::uint64_t from, std::uint64_t to) {
  constexpr std::size_t kBuffer = std::size_t{256} << 10;
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBuffer]);
  std::uint64_t folded[8] = {};
  for (std::uint64_t at = from; at < to;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer, to - at));
    const ssize_t got = pread(fd, buffer.get(), want, static_cast<off_t>(at));
    if (got <= 0) break;
    Fold(buffer.get(), static_cast<std::size_t>(got), folded);
    at += static_cast<std::uint64_t>(got);
  }
  std::uint64_t seen = 0;
  for (const std::uint64_t word : folded) seen |= word;
  return seen;
}

// Seconds to read the whole file one way, one thread per core, each over a stretch of its own.
double TimeRead(int fd, std::uint64_t size, bool mapped, std::uint64_t& seen) {
  const double start = Now();
  // The cores the process may run on, as the scan counts them (taskset and cpusets heeded).
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const unsigned cores =
      sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0
          ? static_cast<unsigned>(CPU_COUNT(&allowed))
          : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::uint64_t> seenBy(cores);
  // Stretches on page bounds, as mappings need.
  const auto bound = [&](unsigned k) { return k == cores ? size : (size / cores * k) & ~4095ull; };
  const auto read = [&](unsigned k) {
    seenBy[k] =
        mapped ? ReadMapped(fd, bound(k), bound(k + 1)) : ReadCopied(fd, bound(k), bound(k + 1));
  };
  std::vector<std::thread> threads;
  for (unsigned k = 1; k < cores; ++k) threads.emplace_back(read, k);
  read(0);
  for (std::thread& t : threads) t.join();
  for (const std::uint64_t s : seenBy) seen |= s;
  return Now() - start;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: read_save_floor INPUT RESULT_FILE RESULT_BYTES [RUNS]\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 2;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto resultBytes = static_cast<std::uint64_t>(std::strtoull(argv[3], nullptr, 10));
  const int runs = argc == 5 ? std::max(1, std::atoi(argv[4])) : 5;

  // Alternating, so that a slow moment of the machine falls on both ways alike.
  std::uint64_t seen = 0;
  std::vector<double> mapped;
  std::vector<double> copied;
  for (int run = 0; run < runs; ++run) {
    mapped.push_back(TimeRead(fd, size, true, seen));
    copied.push_back(TimeRead(fd, size, false, seen));
  }
  const double tMapped = Median(mapped);
  const double tCopied = Median(copied);

  // Lines of a typical address, so that the file's pages are filled as the result file's are.
  const std::string line = "anna.rossi@lists.project.com\r\n";
  std::string piece;
  while (piece.size() + line.size() <= (std::size_t{1} << 20)) piece += line;
  const double start = Now();
  try {
    quav::SaveFile(argv[2], [&](const quav::ContentWriter& write) {
      for (std::uint64_t done = 0; done < resultBytes;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), resultBytes - done));
        if (!write(std::string_view(piece.data(), n))) return false;
        done += n;
      }
      return true;
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  const double saved = Now() - start;
  std::printf("read %.3f s mapped %.3f s pread %.3f s save %.3f s (%d)\n",
              std::min(tMapped, tCopied), tMapped, tCopied, saved, seen != 0 ? 1 : 0);
  return 0;
}
