// Scans one input with the streaming scan and prints what the benchmarks need besides time: the
// count, the distinct items, the result list's own size and the peak memory of the process.
//
// Usage: scan_stats [--threads=N] [--piece=BYTES] [--search=W] [--start=C] [--back=N]
//                   [--terminators=LIST] [--ahead=N] FILE|-
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/scan_settings.h"
#include "engine/stream_scan.h"

// Reads scan settings and stream options from the flags, builds delimited rules from the
// terminator keys, and scans a named file or standard input into a result list. It then prints the
// item count, the distinct count, the list's own memory and the process's peak resident size, and
// returns 2 on bad usage or any caught error.
int main(int argc, char** argv) {
  quav::TScanSettings settings;
  quav::StreamOptions options;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Matches `name` as a prefix and hands the text after it to `take`; "--piece=65536" gives
    // "65536".
    const auto value = [&](std::string_view name, auto&& take) {
      if (arg.substr(0, name.size()) != name) return false;
      take(argv[i] + name.size());
      return true;
    };
    // Base-10 strtoll yields 0 for text with no leading digits, so "--threads=x" sets 0 threads.
    const auto number = [](const char* v) { return std::strtoll(v, nullptr, 10); };
    // The || chain stops at the first prefix that matches, so each argument sets at most one
    // field.
    const bool known =
        value("--threads=",
              [&](const char* v) { options.threads = static_cast<unsigned>(number(v)); }) ||
        value("--piece=",
              [&](const char* v) { options.pieceSize = static_cast<std::size_t>(number(v)); }) ||
        value("--search=", [&](const char* v) { settings.SearchWord = v; }) ||
        value("--start=", [&](const char* v) { settings.StartChar = v; }) ||
        value("--back=",
              [&](const char* v) { settings.MaxBack = static_cast<std::int32_t>(number(v)); }) ||
        value("--terminators=", [&](const char* v) { settings.Terminators = v; }) ||
        value("--ahead=",
              [&](const char* v) { settings.MaxAhead = static_cast<std::int32_t>(number(v)); });
    // Any unmatched argument becomes the input, so with several the last one wins.
    if (!known) file = arg;
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: scan_stats [--threads=N] [--piece=BYTES] [settings] FILE|-\n");
    return 2;
  }
  try {
    quav::KeyArray keys;
    const int keyCount = quav::ExtKeys(settings.Terminators, keys).count;
    const quav::ScanRules rules(quav::DelimitedRules(settings, keys, keyCount));
    quav::ResultList list;
    // "-" selects descriptor 0, standard input, instead of a path.
    const quav::ScanOutcome outcome = file == "-" ? quav::ScanDescriptor(0, rules, list, options)
                                                  : quav::ScanFile(file, rules, list, options);
    const std::size_t distinct = list.distinctCount();
    // Reading an element makes the list do its sort before MemoryBytes is measured.
    if (!list.empty()) (void)list[list.size() - 1];  // the list is sorted on first read
    rusage usage{};
    // On Linux ru_maxrss is in kibibytes, which is what the printed label assumes.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("items %lld distinct %zu list_bytes %zu peak_rss_kib %ld\n",
                static_cast<long long>(outcome.count), distinct, list.MemoryBytes(),
                usage.ru_maxrss);
    return 0;
  } catch (const quav::Error& e) {
    std::fprintf(stderr, "scan_stats: %s\n", e.DisplayText().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan_stats: %s\n", e.what());
  }
  // Reached only after one of the handlers above has printed the error.
  return 2;
}
