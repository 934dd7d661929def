#include "engine/scanner.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/result_list.h"
#include "engine/walker.h"

namespace quav {
namespace {

using detail::npos;
using detail::PassResult;
using detail::Walker;

// One pass over a whole text: false at the end of the scan; first == npos when nothing was cut.
bool WholePass(Walker& walker, std::string_view text, bool atTextStart, std::size_t& tail,
               std::size_t& first, std::size_t& last) {
  const PassResult result = walker.Pass(text, true, atTextStart, false, tail, first, last);
  if (result == PassResult::kSkipped) first = npos;
  return result != PassResult::kEnd;
}

// What a walker found scanning ahead from the middle of the text. The chains of passes meet
// within a pass or two of the middle, so only the first passes are noted one by one, with their
// items; the items of all later passes go straight into a list of its own, while their bytes are
// still in the cache.
struct AheadScan {
  static constexpr std::size_t kPassesNoted = 1024;
  struct Item {
    std::size_t pass;
    std::size_t first;
    std::size_t last;
  };
  std::vector<std::size_t> passes;  // where each of the first passes began
  std::vector<Item> early;          // the items of those passes
  ResultList later;                 // the items of every pass after them
  std::int64_t laterCount = 0;
  bool complete = false;

  void Run(Walker& walker, std::string_view text, std::size_t tail) {
    try {
      passes.reserve(kPassesNoted);
      std::size_t first = 0;
      std::size_t last = 0;
      for (;;) {
        const std::size_t before = tail;
        if (!WholePass(walker, text, false, tail, first, last)) break;
        const bool noted = passes.size() < kPassesNoted;
        if (noted) passes.push_back(before);
        if (first == npos) continue;
        if (noted) {
          early.push_back({before, first, last});
        } else {
          later.Add(text.substr(first, last - first));
          ++laterCount;
        }
      }
      complete = true;
    } catch (const std::bad_alloc&) {
      // Without memory for its notes the guess is simply not used.
    }
  }
};

}  // namespace

std::int64_t ScanOccurrences(std::string_view text, const TScanSettings& settings,
                             const KeyArray& keys, int keyCount, const ItemSink& sink) {
  if (settings.SearchWord.empty()) return 0;
  Walker walker(settings, keys, std::clamp(keyCount, 0, kMaxKeys));
  std::int64_t count = 0;
  std::size_t tail = 0;
  std::size_t first = 0;
  std::size_t last = 0;
  while (WholePass(walker, text, true, tail, first, last)) {
    if (first == npos) continue;
    sink(text.substr(first, last - first));
    ++count;
  }
  return count;
}

std::int64_t ScanOccurrences(std::string_view text, const TScanSettings& settings,
                             const KeyArray& keys, int keyCount, ResultList& list,
                             std::size_t splitFrom) {
  if (settings.SearchWord.empty()) return 0;
  keyCount = std::clamp(keyCount, 0, kMaxKeys);
  if (text.size() < splitFrom || text.size() < 2) {
    return ScanOccurrences(text, settings, keys, keyCount,
                           [&list](std::string_view item) { list.Add(item); });
  }

  // A long text is scanned from both ends at once. Where the passes of the second walker begin
  // depends on nothing but the text from there on, so once the first walker's passes reach a
  // place where one of the second's began, everything after it is already known. A pass depends
  // on where its tail begins only through the stretch it looks back over, so the chains meet
  // within a pass or two of the middle in all but contrived texts; if they do not meet soon, the
  // first walker simply scans on to the end. The list's order does not depend on the order items
  // arrive in, so the second walker's items can join it all at once.
  const std::size_t middle = text.size() / 2;
  Walker walker(settings, keys, keyCount);
  Walker secondWalker(settings, keys, keyCount);
  AheadScan ahead;
  std::jthread second([&] { ahead.Run(secondWalker, text, middle); });

  std::int64_t count = 0;
  std::size_t tail = 0;
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t next = 0;  // the first of the second walker's noted passes not yet behind us
  while (WholePass(walker, text, true, tail, first, last)) {
    if (first != npos) {
      list.Add(text.substr(first, last - first));
      ++count;
    }
    if (tail < middle) continue;
    if (second.joinable()) {
      second.join();
      if (!ahead.complete) ahead.passes.clear();
    }
    const std::vector<std::size_t>& passes = ahead.passes;
    while (next < passes.size() && passes[next] < tail) ++next;
    if (next == passes.size() || passes[next] != tail) continue;
    // The chains meet: the second walker's items from here on are the rest of the scan.
    for (const AheadScan::Item& item : ahead.early) {
      if (item.pass < tail) continue;
      list.Add(text.substr(item.first, item.last - item.first));
      ++count;
    }
    list.Merge(std::move(ahead.later));
    return count + ahead.laterCount;
  }
  return count;
}

}  // namespace quav
