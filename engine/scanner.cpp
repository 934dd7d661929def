#include "engine/scanner.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/finder.h"

namespace quav {
namespace {

constexpr std::size_t npos = Finder::npos;

// A terminator together with its next occurrence at or after the current match. Matches only
// move forward, so the occurrence found once stays good until a match passes it; searching each
// window afresh would cost the window's length on every pass.
struct Terminator {
  Finder finder;
  std::size_t next = 0;
  bool known = false;

  bool LiesWithin(std::string_view text, std::size_t from, std::size_t windowEnd) {
    if (!known || (next != npos && next < from)) {
      next = finder.Find(text, from);
      known = true;
    }
    return next != npos && next + finder.size() <= windowEnd;
  }
};

}  // namespace

std::int64_t ScanOccurrences(std::string_view text, const TScanSettings& settings,
                             const KeyArray& keys, int keyCount, const ItemSink& sink) {
  if (settings.SearchWord.empty()) return 0;
  const Finder word(settings.SearchWord);
  std::vector<Terminator> terminators;
  for (int k = 0; k < std::clamp(keyCount, 0, kMaxKeys); ++k) {
    if (!keys[k].empty()) terminators.push_back(Terminator{Finder(keys[k])});
  }
  const bool hasStart = settings.StartChar.size() == 1;
  const char startChar = hasStart ? settings.StartChar[0] : '\0';
  const auto maxBack = static_cast<std::int64_t>(settings.MaxBack);
  const auto maxAhead = static_cast<std::int64_t>(settings.MaxAhead);
  const std::size_t n = text.size();

  std::int64_t count = 0;
  std::size_t tail = 0;  // where the current tail begins; nothing before it is ever looked at
  for (;;) {
    const std::size_t from = word.Find(text, tail);
    if (from == npos) break;

    std::size_t start = npos;
    if (hasStart && maxBack >= 1 && from > tail) {
      const std::size_t lowest =
          static_cast<std::int64_t>(from - tail) > maxBack ? from - static_cast<std::size_t>(maxBack)
                                                           : tail;
      const void* hit = memrchr(text.data() + lowest, startChar, from - lowest);
      if (hit != nullptr) {
        start = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      } else if (startChar == ' ' && tail == 0 && lowest == 0) {
        start = 0;
      }
    }

    std::size_t end = npos;
    if (start != npos) {
      const std::size_t windowEnd =
          maxAhead < 1 ? from
                       : (static_cast<std::int64_t>(n - from) < maxAhead
                              ? n
                              : from + static_cast<std::size_t>(maxAhead));
      for (Terminator& t : terminators) {
        if (t.LiesWithin(text, from, windowEnd)) {
          end = t.next + t.finder.size();
          break;
        }
      }
    }
    if (end == npos) {
      tail = from + 1;
      continue;
    }

    std::size_t first = start;
    std::size_t last = end;
    while (first < last && text[first] == ' ') ++first;
    while (last > first && text[last - 1] == ' ') --last;
    sink(text.substr(first, last - first));
    ++count;
    tail = std::max(start + (last - first), tail + 1);
  }
  return count;
}

}  // namespace quav
