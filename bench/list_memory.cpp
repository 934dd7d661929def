// What the result list costs per distinct item beyond the item's own bytes: adds N mail-like
// items of about twenty bytes, DISTINCT of them different (all, by default), in batches as a scan
// does, sorts the list, walks it as a result file is written, and prints the peak resident memory
// the process grew by, the list's own size and the times.
//
// Usage: list_memory N [DISTINCT]        (for example 10000000)
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/result_list.h"

namespace {

// Peak resident memory of this process so far, in bytes.
double PeakRss() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time this process has used so far, which others' work on the machine disturbs less
// than the clock on the wall.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A bijection on 64-bit values, so that distinct numbers give distinct items in no useful order.
std::uint64_t Mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Item `i`: the mixed number in base 36 (up to 13 letters and digits), then a domain.
std::string_view MakeItem(std::uint64_t i, char (&buffer)[32]) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kDomain = "@posta.it";
  char* end = buffer + sizeof buffer;
  char* p = end - kDomain.size();
  kDomain.copy(p, kDomain.size());
  for (std::uint64_t x = Mix(i);; x /= 36) {
    *--p = kDigits[x % 36];
    if (x < 36) break;
  }
  return {p, static_cast<std::size_t>(end - p)};
}

}  // namespace

int main(int argc, char** argv) {
  const long long parsed = argc >= 2 && argc <= 3 ? std::atoll(argv[1]) : 0;
  const long long distinctParsed = argc == 3 ? std::atoll(argv[2]) : parsed;
  if (parsed <= 0 || distinctParsed <= 0 || distinctParsed > parsed) {
    std::fprintf(stderr, "Usage: list_memory N [DISTINCT]   (N items, for example 10000000)\n");
    return 2;
  }
  const auto n = static_cast<std::uint64_t>(parsed);
  const auto distinct = static_cast<std::uint64_t>(distinctParsed);
  const double before = PeakRss();

  quav::ResultList list;
  double itemBytes = 0;  // of the distinct items
  constexpr std::size_t kBatch = 256;
  char buffers[kBatch][32];
  std::string_view batch[kBatch];
  auto start = std::chrono::steady_clock::now();
  double cpu = CpuSeconds();
  for (std::uint64_t i = 0; i < n;) {
    std::size_t k = 0;
    for (; k < kBatch && i < n; ++k, ++i) {
      // Every distinct item first, then the repeats in a scattered order.
      batch[k] = MakeItem(i < distinct ? i : Mix(i) % distinct, buffers[k]);
      if (i < distinct) itemBytes += static_cast<double>(batch[k].size());
    }
    list.AddMany(batch, k);
  }
  const double addSeconds = SecondsSince(start);
  const double addCpu = CpuSeconds() - cpu;
  const double addPeak = PeakRss();
  const double addOwn = static_cast<double>(list.MemoryBytes());

  start = std::chrono::steady_clock::now();
  cpu = CpuSeconds();
  list.Sort();
  const double sortSeconds = SecondsSince(start);
  const double sortCpu = CpuSeconds() - cpu;
  const double sortPeak = PeakRss();
  const double sortOwn = static_cast<double>(list.MemoryBytes());

  start = std::chrono::steady_clock::now();
  std::size_t written = 0;
  list.WritePieces("\r\n", [&written](std::string_view piece) {
    written += piece.size();
    return true;
  });
  const double walkSeconds = SecondsSince(start);
  const std::string_view first = list[0];

  if (list.size() != n || list.distinctCount() != distinct || first.empty() || written == 0) {
    std::fprintf(stderr, "list_memory: the list lost items\n");
    return 1;
  }
  const double items = static_cast<double>(distinct);
  const auto perItem = [&](double bytes) { return (bytes - itemBytes) / items; };
  std::printf("items %llu, distinct %llu, distinct item bytes %.0f (%.1f each)\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(distinct),
              itemBytes, itemBytes / items);
  std::printf("add %.2f s (processor %.2f s), sort %.2f s (processor %.2f s), write walk %.2f s\n",
              addSeconds, addCpu, sortSeconds, sortCpu, walkSeconds);
  std::printf(
      "peak RSS growth beyond item bytes: %.1f B/item after adding, %.1f B/item with the "
      "sort (%.0f MiB)\n",
      perItem(addPeak - before), perItem(sortPeak - before), (sortPeak - before) / 1048576.0);
  std::printf(
      "list's own size (MemoryBytes): %.0f MiB after adding, %.0f MiB sorted; beyond "
      "item bytes %.1f and %.1f B/item\n",
      addOwn / 1048576.0, sortOwn / 1048576.0, perItem(addOwn), perItem(sortOwn));
  return 0;
}
