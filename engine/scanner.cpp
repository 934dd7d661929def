/*
 * Runs the whole-text scan by calling the pass engine again and again on the same text, each time
 * from the tail offset the previous pass returned, and hands each item it decides on to the sink
 * as a view into the caller's text. The ResultList overloads wrap the list in a sink, and the
 * settings overloads build DelimitedRules first; all of them end in the first one.
 */
#include "engine/scanner.h"

#include <algorithm>

#include "engine/internal/pass_engine.h"
#include "engine/result_list.h"

namespace quav {
using detail::PassEngine;
using detail::PassOutcome;
using detail::PassResult;

std::int64_t ScanOccurrences(std::string_view text, const DelimitedRules& rules,
                             const ItemSink& sink) {
  // An empty search word finds nothing, so no engine is built.
  if (rules.settings().SearchWord.empty()) return 0;
  PassEngine engine(rules);
  std::int64_t count = 0;
  std::size_t tail = 0;
  // The whole text is there at once: every pass is decided, and the text starts at its start.
  for (;;) {
    const PassOutcome pass = engine.Pass({text, tail, true, true, false});
    if (pass.result == PassResult::kEnd) break;
    tail = pass.tail;
    // A skipped pass still moves the tail forward, so the loop keeps advancing even when no item
    // is cut.
    if (pass.result == PassResult::kSkipped) continue;
    // The item is the range [first, last) of the caller's text, handed over without being copied.
    sink(text.substr(pass.first, pass.last - pass.first));
    ++count;
  }
  return count;
}

std::int64_t ScanOccurrences(std::string_view text, const DelimitedRules& rules, ResultList& list) {
  return ScanOccurrences(text, rules, [&list](std::string_view item) { list.Add(item); });
}

std::int64_t ScanOccurrences(std::string_view text, const TScanSettings& settings,
                             const KeyArray& keys, int keyCount, const ItemSink& sink) {
  return ScanOccurrences(text, DelimitedRules(settings, keys, keyCount), sink);
}

std::int64_t ScanOccurrences(std::string_view text, const TScanSettings& settings,
                             const KeyArray& keys, int keyCount, ResultList& list) {
  return ScanOccurrences(text, DelimitedRules(settings, keys, keyCount), list);
}

}  // namespace quav
