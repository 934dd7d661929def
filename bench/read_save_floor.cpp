// The part of `quav-scan -o` that no scan can take away: reading every byte of the input through
// read-only mappings of 4 MiB on every core, as the streaming scan reads a regular file, and
// saving a result file of the same size over the old one with the program's own save (written,
// flushed to the disk, renamed over the old file, which is then freed). Prints both times, so
// that bench/run.sh can say how much of a run is left for finding, counting and sorting items.
//
// Usage: read_save_floor INPUT RESULT_FILE RESULT_BYTES
#include <fcntl.h>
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
#include <string>
#include <thread>
#include <vector>

#include "engine/file_save.h"

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Every byte of [from, to) of the file, folded into one word so that no read can be left out.
std::uint64_t ReadRange(int fd, std::uint64_t from, std::uint64_t to) {
  constexpr std::uint64_t kWindow = std::uint64_t{4} << 20;
  std::uint64_t seen = 0;
  for (std::uint64_t at = from; at < to; at += kWindow) {
    const auto length = static_cast<std::size_t>(std::min(kWindow, to - at));
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(at));
    if (map == MAP_FAILED) return seen;
    madvise(map, length, MADV_SEQUENTIAL);
    const auto* bytes = static_cast<const unsigned char*>(map);
    std::uint64_t folded[8] = {};
    std::size_t i = 0;
    for (; i + 64 <= length; i += 64) {
      for (std::size_t w = 0; w < 8; ++w) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i + 8 * w, 8);
        folded[w] |= word;
      }
    }
    for (; i < length; ++i) seen |= bytes[i];
    for (const std::uint64_t word : folded) seen |= word;
    munmap(map, length);
  }
  return seen;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: read_save_floor INPUT RESULT_FILE RESULT_BYTES\n");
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

  const double start = Now();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::uint64_t> seen(cores);
  std::vector<std::thread> threads;
  // Stretches on page bounds, as mappings need.
  const auto bound = [&](unsigned k) { return k == cores ? size : (size / cores * k) & ~4095ull; };
  for (unsigned k = 1; k < cores; ++k) {
    threads.emplace_back([&, k] { seen[k] = ReadRange(fd, bound(k), bound(k + 1)); });
  }
  seen[0] = ReadRange(fd, 0, bound(1));
  for (std::thread& t : threads) t.join();
  const double read = Now();

  // Lines of a typical address, so that the file's pages are filled as the result file's are.
  const std::string line = "anna.rossi@lists.project.com\r\n";
  std::string piece;
  while (piece.size() + line.size() <= (std::size_t{1} << 20)) piece += line;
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
  const double saved = Now();
  std::uint64_t all = 0;
  for (const std::uint64_t s : seen) all |= s;
  std::printf("read %.3f s save %.3f s (%d)\n", read - start, saved - read, all != 0 ? 1 : 0);
  return 0;
}
