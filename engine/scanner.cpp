#include "engine/scanner.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "engine/finder.h"
#include "engine/result_list.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quav {
namespace {

constexpr std::size_t npos = Finder::npos;

// A terminator for long windows. Matches only move forward, so the occurrence found for one window
// stays good until a match passes it; searching each window afresh would cost the window's length
// on every pass.
class Terminator {
 public:
  explicit Terminator(std::string key) : finder_(std::move(key)) {}

  std::size_t size() const { return finder_.size(); }
  std::size_t next() const { return next_; }

  // Whether the terminator lies whole in [from, windowEnd); if so next() is where.
  bool LiesWithin(std::string_view text, std::size_t from, std::size_t windowEnd) {
    next_ = finder_.Next(text, from);
    return next_ != npos && next_ + size() <= windowEnd;
  }

 private:
  StreamFinder finder_;
  std::size_t next_ = npos;
};

// Whether `key` stands at `at`; terminators are short, so a plain loop beats a library call.
inline bool Matches(const char* at, const std::string& key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (at[i] != key[i]) return false;
  }
  return true;
}

// The terminators for windows of at most 64 characters, the usual case. Every occurrence of a
// terminator starts with one of their first bytes, so one look at the window for those bytes
// gives all candidate positions at once; the terminators are then tried in list order on the
// candidates alone. A window costs a few vector compares instead of a search per terminator.
class ShortWindowTerminators {
 public:
  static constexpr std::int64_t kMaxWindow = 64;

  ShortWindowTerminators(const KeyArray& keys, int keyCount) {
    for (int k = 0; k < keyCount; ++k) {
      if (keys[k].empty()) continue;
      keys_.push_back(keys[k]);
      if (firsts_.find(keys[k][0]) == std::string::npos) firsts_ += keys[k][0];
    }
  }

  // The end of the chosen terminator in [from, windowEnd), or npos.
  std::size_t Find(std::string_view text, std::size_t from, std::size_t windowEnd) const {
    const std::size_t length = windowEnd - from;
    if (keys_.empty() || length == 0) return npos;
    const std::uint64_t candidates = Candidates(text, from, length);
    if (candidates == 0) return npos;
    for (const std::string& key : keys_) {
      const std::size_t m = key.size();
      if (m > length) continue;
      std::uint64_t fits = candidates & (~std::uint64_t{0} >> (64 - (length - m + 1)));
      while (fits != 0) {
        const std::size_t at = from + static_cast<std::size_t>(__builtin_ctzll(fits));
        if (Matches(text.data() + at, key)) {
          return at + m;
        }
        fits &= fits - 1;
      }
    }
    return npos;
  }

 private:
  // Bit i set: the byte at from + i is the first byte of some terminator.
  std::uint64_t Candidates(std::string_view text, std::size_t from, std::size_t length) const {
    std::uint64_t mask = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i < length && from + i + 16 <= text.size(); i += 16) {
      const __m128i block =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from + i));
      __m128i hits = _mm_setzero_si128();
      for (const char c : firsts_)
        hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(c)));
      mask |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hits))) << i;
    }
#endif
    for (; i < length; ++i) {
      if (firsts_.find(text[from + i]) != std::string::npos) mask |= std::uint64_t{1} << i;
    }
    return length == 64 ? mask : mask & ((std::uint64_t{1} << length) - 1);
  }

  std::vector<std::string> keys_;
  std::string firsts_;
};

// The passes of one scan over one text. Its only state besides the settings is the terminators'
// memory of where they occur, so two walkers can scan different stretches of a text at once.
class Walker {
 public:
  Walker(const TScanSettings& settings, const KeyArray& keys, int keyCount)
      : word_(settings.SearchWord),
        hasStart_(settings.StartChar.size() == 1),
        startChar_(hasStart_ ? settings.StartChar[0] : '\0'),
        maxBack_(settings.MaxBack),
        maxAhead_(settings.MaxAhead),
        shortWindows_(maxAhead_ <= ShortWindowTerminators::kMaxWindow),
        // Only the set the windows call for is built.
        shortTerminators_(keys, shortWindows_ ? keyCount : 0) {
    for (int k = 0; !shortWindows_ && k < keyCount; ++k) {
      if (!keys[k].empty()) terminators_.emplace_back(keys[k]);
    }
  }

  // One pass over the tail that begins at `tail`. Returns false when the search word no longer
  // occurs (the scan is over). Otherwise moves `tail` on and, when the pass cut an item, sets
  // [first, last) to it; else first == npos.
  bool Pass(std::string_view text, std::size_t& tail, std::size_t& first, std::size_t& last) {
    first = npos;
    const std::size_t from = word_.Next(text, tail);
    if (from == npos) return false;

    std::size_t start = npos;
    if (hasStart_ && maxBack_ >= 1 && from > tail) {
      const std::size_t lowest = static_cast<std::int64_t>(from - tail) > maxBack_
                                     ? from - static_cast<std::size_t>(maxBack_)
                                     : tail;
      const void* hit = memrchr(text.data() + lowest, startChar_, from - lowest);
      if (hit != nullptr) {
        start = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      } else if (startChar_ == ' ' && tail == 0 && lowest == 0) {
        start = 0;
      }
    }

    std::size_t end = npos;
    if (start != npos) {
      const std::size_t n = text.size();
      const std::size_t windowEnd = maxAhead_ < 1
                                        ? from
                                        : (static_cast<std::int64_t>(n - from) < maxAhead_
                                               ? n
                                               : from + static_cast<std::size_t>(maxAhead_));
      if (shortWindows_) {
        end = shortTerminators_.Find(text, from, windowEnd);
      } else {
        for (Terminator& t : terminators_) {
          if (t.LiesWithin(text, from, windowEnd)) {
            end = t.next() + t.size();
            break;
          }
        }
      }
    }
    if (end == npos) {
      tail = from + 1;
      return true;
    }

    first = start;
    last = end;
    while (first < last && text[first] == ' ') ++first;
    while (last > first && text[last - 1] == ' ') --last;
    tail = std::max(start + (last - first), tail + 1);
    return true;
  }

 private:
  StreamFinder word_;
  bool hasStart_;
  char startChar_;
  std::int64_t maxBack_;
  std::int64_t maxAhead_;
  bool shortWindows_;
  ShortWindowTerminators shortTerminators_;
  std::vector<Terminator> terminators_;
};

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
        if (!walker.Pass(text, tail, first, last)) break;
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
  while (walker.Pass(text, tail, first, last)) {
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
  while (walker.Pass(text, tail, first, last)) {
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
    list.Merge(ahead.later);
    return count + ahead.laterCount;
  }
  return count;
}

}  // namespace quav
