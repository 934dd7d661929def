#include "engine/scanner.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/finder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quav {
namespace {

constexpr std::size_t npos = Finder::npos;

// A terminator and what is known of where it occurs. Matches only move forward, so what one
// window taught stays true for the next: either the first occurrence at or after the match, or a
// stretch known to hold none. Each window then searches only bytes no window searched before,
// which keeps the scan linear however long the windows are, and short windows cost only their
// own length.
class Terminator {
 public:
  explicit Terminator(std::string key) : finder_(std::move(key)) {}

  std::size_t size() const { return finder_.size(); }
  std::size_t next() const { return found_; }

  // Whether the terminator lies whole in [from, windowEnd); if so next() is where.
  bool LiesWithin(std::string_view text, std::size_t from, std::size_t windowEnd) {
    if (found_ != npos && found_ >= from) return found_ + size() <= windowEnd;
    const std::size_t begin = std::max(from, clearUntil_);
    if (windowEnd < begin + size()) return false;
    found_ = finder_.FindIn(text, begin, windowEnd);
    if (found_ != npos) {
      clearUntil_ = found_ + 1;
      return true;
    }
    clearUntil_ = windowEnd - size() + 1;  // no occurrence starts before this
    return false;
  }

 private:
  Finder finder_;
  std::size_t found_ = npos;
  std::size_t clearUntil_ = 0;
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

}  // namespace

std::int64_t ScanOccurrences(std::string_view text, const TScanSettings& settings,
                             const KeyArray& keys, int keyCount, const ItemSink& sink) {
  if (settings.SearchWord.empty()) return 0;
  const Finder word(settings.SearchWord);
  std::vector<Terminator> terminators;
  for (int k = 0; k < std::clamp(keyCount, 0, kMaxKeys); ++k) {
    if (!keys[k].empty()) terminators.emplace_back(keys[k]);
  }
  const bool hasStart = settings.StartChar.size() == 1;
  const char startChar = hasStart ? settings.StartChar[0] : '\0';
  const auto maxBack = static_cast<std::int64_t>(settings.MaxBack);
  const auto maxAhead = static_cast<std::int64_t>(settings.MaxAhead);
  const std::size_t n = text.size();
  const bool shortWindows = maxAhead <= ShortWindowTerminators::kMaxWindow;
  const ShortWindowTerminators shortTerminators(keys, std::clamp(keyCount, 0, kMaxKeys));

  std::int64_t count = 0;
  std::size_t tail = 0;  // where the current tail begins; nothing before it is ever looked at
  for (;;) {
    const std::size_t from = word.Find(text, tail);
    if (from == npos) break;

    std::size_t start = npos;
    if (hasStart && maxBack >= 1 && from > tail) {
      const std::size_t lowest = static_cast<std::int64_t>(from - tail) > maxBack
                                     ? from - static_cast<std::size_t>(maxBack)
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
      const std::size_t windowEnd = maxAhead < 1
                                        ? from
                                        : (static_cast<std::int64_t>(n - from) < maxAhead
                                               ? n
                                               : from + static_cast<std::size_t>(maxAhead));
      if (shortWindows) {
        end = shortTerminators.Find(text, from, windowEnd);
      } else {
        for (Terminator& t : terminators) {
          if (t.LiesWithin(text, from, windowEnd)) {
            end = t.next() + t.size();
            break;
          }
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
