// The streaming scan of one file read through the moving map against read with pread() into the
// chain's reused buffer, every piece one way (ScopedReadChoice), by turns: the figures behind
// keeping the map. Each round runs both ways once, in alternating order; the medians of wall time
// and of the process's processor time (user and system) are printed with every round's.
// Usage: read_way_bench FILE [ROUNDS] [THREADS]   (THREADS 0: one per core the process may use)
// Prints: mapped WALL s CPU s copied WALL s CPU s ratio WALL_RATIO CPU_RATIO items N
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/internal/test_switches.h"
#include "engine/result_list.h"
#include "engine/scan_rules.h"
#include "engine/stream_scan.h"

namespace {

double ProcessSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Run {
  double wall;
  double cpu;
  std::int64_t items;
};

Run ScanOnce(const std::string& file, quav::detail::ReadChoice choice, unsigned threads) {
  const quav::detail::ScopedReadChoice way(choice);
  const quav::ScanRules rules;
  quav::ResultList list;
  quav::StreamOptions options;
  options.threads = threads;
  const double cpu = ProcessSeconds();
  const auto start = std::chrono::steady_clock::now();
  const quav::ScanOutcome outcome = quav::ScanFile(file, rules, list, options);
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  return Run{wall.count(), ProcessSeconds() - cpu, outcome.count};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: read_way_bench FILE [ROUNDS] [THREADS]\n");
    return 2;
  }
  const std::string file = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto threads = static_cast<unsigned>(argc > 3 ? std::atoi(argv[3]) : 0);
  using quav::detail::ReadChoice;
  ScanOnce(file, ReadChoice::kCopied, threads);  // the page cache warmed, not timed
  std::vector<double> wall[2];
  std::vector<double> cpu[2];
  std::int64_t items[2] = {};
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      const int way = (r + i) % 2;  // 0 mapped, 1 copied; the first of a round alternates
      const Run run = ScanOnce(file, way == 0 ? ReadChoice::kMapped : ReadChoice::kCopied, threads);
      wall[way].push_back(run.wall);
      cpu[way].push_back(run.cpu);
      items[way] = run.items;
      std::fprintf(stderr, "round %d %s %.3f s wall %.3f s cpu\n", r,
                   way == 0 ? "mapped" : "copied", run.wall, run.cpu);
    }
  }
  const double mw = Median(wall[0]), mc = Median(cpu[0]), cw = Median(wall[1]), cc = Median(cpu[1]);
  std::printf("mapped %.3f s %.3f s copied %.3f s %.3f s ratio %.3f %.3f items %lld\n", mw, mc, cw,
              cc, mw / cw, mc / cc, static_cast<long long>(items[0]));
  return items[0] == items[1] ? 0 : 1;
}
