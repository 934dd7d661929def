// The passes of a scan, shared by the whole-text scan and the streaming scan. Internal to the
// engine: the front ends use scanner.h and stream_scan.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/finder.h"
#include "engine/internal/flatten_around.h"
#include "engine/internal/terminators.h"
#include "engine/scan_settings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quav::detail {

// The last `c` in [begin, end), or nullptr. Start characters are usually a few bytes back, so a
// short look back is done in place, sixteen bytes at a time from the end, and only long ones
// call the library.
// `vector`: it may look in vector registers.
inline const char* LastOf(const char* begin, const char* end, char c,
                          [[maybe_unused]] bool vector) {
  if (end - begin > 256)
    return static_cast<const char*>(memrchr(begin, c, static_cast<std::size_t>(end - begin)));
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi8(c);
  while (vector && end - begin >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
    const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
    if (hits != 0) return end - 16 + (31 - __builtin_clz(hits));
    end -= 16;
  }
#endif
  while (end > begin) {
    --end;
    if (*end == c) return end;
  }
  return nullptr;
}

enum class PassResult {
  kEnd,       // the search word no longer occurs: the scan is over
  kNeedMore,  // the pass cannot be decided before more text arrives; nothing moved
  kSkipped,   // the pass cut nothing; the tail moved on
  kItem,      // the pass cut the item [first, last); the tail moved on
};

// What one pass is given.
struct PassInput {
  std::string_view text;  // the text so far (see PassEngine)
  std::size_t tail;       // where the tail begins in it
  bool final;             // the text is all there is
  bool atTextStart;       // text[0] is the first character of the whole text (a space start
                          // character missing before the first match then opens the item there)
  bool tailDropped;       // the tail really begins in bytes dropped before text[0], and `tail` is
                          // 0 in its place (see KeepFrom)
};

// What it gives back.
struct PassOutcome {
  PassResult result;
  std::size_t tail;       // where the tail begins now (as given for kEnd and kNeedMore)
  std::size_t first = 0;  // for kItem: the item is text[first, last)
  std::size_t last = 0;
};

// The passes of one scan over one text. Its only state besides the settings is what its finders
// remember of the text and the pass waiting for more text, so several engines can scan different
// stretches of a text at once.
//
// The text may arrive in pieces: `text` is then what has arrived (from its first byte, or from
// wherever the caller last dropped bytes, see Rebase) and `final` tells whether it is all there
// is. A pass that needs text beyond what has arrived (the search word's next occurrence, or a
// window that reaches past the end) returns kNeedMore and is tried again with more text; passes
// give exactly what they give on the whole text.
class PassEngine {
 public:
  explicit PassEngine(const DelimitedRules& rules)
      : PassEngine(rules.settings(), rules.keys(), rules.keyCount()) {}

 private:
  PassEngine(const TScanSettings& settings, const KeyArray& keys, int keyCount)
      : word_(settings.SearchWord),
        // A start character that the flattened text never holds is never found, and counts as
        // none: the text given to the passes may hold NULs (see flatten_around.h), which such a
        // character must not be taken for.
        hasStart_(settings.StartChar.size() == 1 &&
                  static_cast<unsigned char>(settings.StartChar[0] - 0x20) <= 0x5A),
        startChar_(hasStart_ ? settings.StartChar[0] : '\0'),
        maxBack_(settings.MaxBack),
        maxAhead_(settings.MaxAhead),
        shortWindows_(maxAhead_ <= ShortWindowTerminators::kMaxWindow),
        // Only the set the windows call for is built.
        shortTerminators_(keys, shortWindows_ ? keyCount : 0) {
    for (int k = 0; !shortWindows_ && k < keyCount; ++k) {
      if (!keys[k].empty()) terminators_.emplace_back(keys[k]);
    }
    // Batches need a one-byte word that is no space, a look back that fits in a mask and a
    // window that fits in a vector. They leave two kinds of terminator to Pass: one that ends in
    // a space, which would make the item's end move back, and, with a space start character, the
    // search word itself, which can end an item right after the word and leave the tail on it,
    // so that the same copy of the word begins a second pass.
    batches_ = word_.size() == 1 && word_.needle()[0] != ' ' && hasStart_ && maxBack_ >= 1 &&
               maxBack_ <= 64 && maxAhead_ >= 1 && maxAhead_ <= 32;
    for (int k = 0; k < keyCount; ++k) {
      const std::string& key = keys[k];
      if (!key.empty() && key.back() == ' ') batches_ = false;
      if (startChar_ == ' ' && key.size() == 1 && key[0] == word_.needle()[0]) batches_ = false;
    }
  }

 public:
  // An item cut by a pass of a batch: the tail the pass began at, and the item text[first, last).
  struct BatchItem {
    std::size_t before;
    std::size_t first;
    std::size_t last;
  };
  static constexpr std::size_t kBatchReach = 64;  // bytes a batch reads before an occurrence
  static constexpr std::size_t kBatchAhead = 40;  // and from it on

  // Passes over the listed occurrences of a one-byte word, giving pass for pass what Pass gives
  // (where the settings allow batches, every copy of the word begins one pass at most), without
  // a branch on what the text holds: on text dense with the word, which of the look back, the
  // window and the item a pass finds is beyond the processor's guessing, and the jumps of Pass
  // cost more than its work. Takes the passes that begin before `limit` and whose bytes
  // (kBatchReach before the occurrence, kBatchAhead from it on) lie in the text, up to `room`
  // items; stops at the first pass it cannot take. `tail` moves on as Pass would move it; the
  // items go to `items`, their count is returned, and `taken` says how many occurrences were
  // gone through (0: none, Pass must take the next pass). The first pass of the whole text and
  // one whose tail lies in dropped bytes follow rules of their own and are left to Pass.
  std::size_t Batch(std::string_view text, std::size_t& tail, bool atTextStart, bool tailDropped,
                    std::size_t limit, BatchItem* items, std::size_t room, std::size_t& taken) {
    taken = 0;
    if (!batches_ || pending_ || tailDropped || (atTextStart && tail == 0)) return 0;
    BatchRun run{};
    run.occurrences = word_.ListedAhead(run.count);
    if (run.occurrences == nullptr) return 0;
    run.text = text;
    run.tail = tail;
    run.limit = limit;
    run.items = items;
    run.room = room;
#if defined(__x86_64__)
    if (shortTerminators_.FourInYmm()) {
      if (shortTerminators_.KeyCount() == 4) {
        BatchInYmm<4>(run);
      } else {
        BatchInYmm<0>(run);
      }
    } else
#endif
    {
      RunBatch(
          run, [this](const char* at) { return StartsBefore(at); },
          [this, &text](std::size_t from, std::size_t ahead) {
            return shortTerminators_.Find(text, from, from + ahead);
          });
    }
    word_.TookListed(run.taken, run.lastGiven);
    taken = run.taken;
    tail = run.tail;
    return run.made;
  }

  // One pass over the tail that begins at in.tail.
  // Inlined into the loops that drive it: on texts dense with matches the call would cost as
  // much as the pass.
  __attribute__((always_inline)) PassOutcome Pass(const PassInput& in) {
    const std::string_view text = in.text;
    const std::size_t tail = in.tail;
    if (!pending_) {
      const std::size_t from = word_.Next(text, tail);
      if (from == npos) return {in.final ? PassResult::kEnd : PassResult::kNeedMore, tail};
      const std::size_t start = StartBefore(text, in.atTextStart, tail, from);
      if (start == npos) return {PassResult::kSkipped, from + 1};
      // The look back is done once; only the window may have to wait for more text.
      pending_ = true;
      from_ = from;
      start_ = start;
    }
    const std::size_t from = from_;
    const std::size_t n = text.size();
    std::size_t windowEnd = from;
    if (maxAhead_ >= 1) {
      if (static_cast<std::int64_t>(n - from) >= maxAhead_) {
        windowEnd = from + static_cast<std::size_t>(maxAhead_);
      } else if (!in.final) {
        return {PassResult::kNeedMore, tail};
      } else {
        windowEnd = n;
      }
    }
    pending_ = false;

    std::size_t end = npos;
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
    if (end == npos) return {PassResult::kSkipped, from + 1};

    const std::size_t start = start_;
    std::size_t first = start;
    std::size_t last = end;
    while (first < last && text[first] == ' ') ++first;
    while (last > first && text[last - 1] == ' ') --last;
    // Every pass moves on by at least one character. A tail in dropped bytes lies before the
    // start, so the item's end is beyond it already.
    const std::size_t next =
        in.tailDropped ? start + (last - first) : std::max(start + (last - first), tail + 1);
    return {PassResult::kItem, next, first, last};
  }

  // For a one-byte search word, the list in which the caller puts every occurrence's position as
  // the text arrives, so that passes need not search for it (see StreamFinder); nullptr for
  // longer words.
  std::vector<std::size_t>* ListOccurrences() {
    return word_.size() == 1 ? &word_.ListOccurrences() : nullptr;
  }
  void StopListing() {
    word_.StopListing();
  }
  // The search word's byte, for a one-byte word.
  char SearchByte() const {
    return word_.needle()[0];
  }

  // Whether the text may be given as the neighbourhoods of the search word only (see
  // flatten_around.h): a one-byte word that is printable and no space, so that its copies in the
  // flattened text are copies of the same raw byte, and windows of at most kAroundMaxWindow.
  // `back`: the characters before an occurrence a pass may read, back to the nearest `start`
  // character; `ahead`: from it on.
  bool ReadsAround(char& start, std::size_t& back, std::size_t& ahead) const {
    if (word_.size() != 1 || maxBack_ > kAroundMaxWindow || maxAhead_ > kAroundMaxWindow) {
      return false;
    }
    const auto byte = static_cast<unsigned char>(word_.needle()[0]);
    if (byte <= 0x20 || byte > 0x7A) return false;
    // Without a start character no pass looks back.
    const bool looksBack = hasStart_ && maxBack_ >= 1;
    start = looksBack ? startChar_ : ' ';
    back = looksBack ? static_cast<std::size_t>(maxBack_) : 0;
    // The window, and one more character.
    ahead = static_cast<std::size_t>(std::max<std::int64_t>(maxAhead_, 0)) + 1;
    return true;
  }

  // The first position of the text that a later pass may still read, for a tail at `tail`:
  // everything before it can be dropped. Bounded by the look back of the next match, and by the
  // nearest start character before it, as the look back never goes past that one.
  std::size_t KeepFrom(std::string_view text, bool atTextStart, std::size_t tail) {
    if (pending_) return start_;
    const std::size_t next = std::max(tail, word_.Pending());
    if (!hasStart_ || maxBack_ < 1 || next == tail) return next;
    if (atTextStart && tail == 0 && startChar_ == ' ' &&
        static_cast<std::int64_t>(next) <= maxBack_) {
      return 0;  // the first match may still open its item at the first character
    }
    const std::size_t lowest = static_cast<std::int64_t>(next - tail) > maxBack_
                                   ? next - static_cast<std::size_t>(maxBack_)
                                   : tail;
    // Only the bytes not looked at before are searched, so that a start character far back is
    // not searched for again at every piece.
    const std::size_t searchFrom = std::max(lowest, startSeenTo_);
    if (searchFrom < next) {
      const void* hit = memrchr(text.data() + searchFrom, startChar_, next - searchFrom);
      if (hit != nullptr) {
        lastStart_ = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      }
      startSeenTo_ = next;
    }
    if (lastStart_ != npos && lastStart_ >= lowest) return lastStart_;
    return next;
  }

  // The first `delta` bytes of the text were dropped (delta <= KeepFrom); positions count from
  // there from now on.
  void Rebase(std::size_t delta) {
    word_.Rebase(delta);
    for (Terminator& t : terminators_) t.Rebase(delta);
    from_ -= pending_ ? delta : 0;
    start_ -= pending_ ? delta : 0;
    lastStart_ = lastStart_ != npos && lastStart_ >= delta ? lastStart_ - delta : npos;
    startSeenTo_ = startSeenTo_ >= delta ? startSeenTo_ - delta : 0;
  }

 private:
  std::size_t StartBefore(std::string_view text, bool atTextStart, std::size_t tail,
                          std::size_t from) const {
    if (!hasStart_ || maxBack_ < 1) return npos;
    if (from <= tail) {
      // Nothing lies before the match to look back through; at the text's first character the
      // item opens there, as it does where the look back reached that character.
      return startChar_ == ' ' && atTextStart && from == 0 ? 0 : npos;
    }
    const std::size_t lowest = static_cast<std::int64_t>(from - tail) > maxBack_
                                   ? from - static_cast<std::size_t>(maxBack_)
                                   : tail;
    const char* hit = LastOf(text.data() + lowest, text.data() + from, startChar_, word_.vector());
    if (hit != nullptr) return static_cast<std::size_t>(hit - text.data());
    if (startChar_ == ' ' && atTextStart && tail == 0 && lowest == 0) return 0;
    return npos;
  }

  // A batch of passes: what it is given, and what it did.
  struct BatchRun {
    std::string_view text;
    const std::size_t* occurrences;
    std::size_t count;
    std::size_t tail;
    std::size_t limit;
    BatchItem* items;
    std::size_t room;
    std::size_t made;
    std::size_t taken;
    std::size_t lastGiven;
  };

  // The loop of Batch. `starts(at)`: the start characters among the 64 bytes before `at`, bit 63
  // for at[-1]; `ends(from, ahead)`: the end of the chosen terminator in the window, or npos.
  template <typename Starts, typename Ends>
  __attribute__((always_inline)) void RunBatch(BatchRun& run, Starts&& starts, Ends&& ends) const {
    const std::size_t n = run.text.size();
    const char* const data = run.text.data();
    const auto back = static_cast<std::size_t>(maxBack_);
    const auto ahead = static_cast<std::size_t>(maxAhead_);
    const std::size_t spaceStart = startChar_ == ' ' ? 1 : 0;
    std::size_t t = run.tail;
    std::size_t made = 0;
    std::size_t lastGiven = npos;
    std::size_t j = 0;
    for (; j < run.count && made < run.room; ++j) {
      const std::size_t from = run.occurrences[j];
      if (t >= run.limit || from < kBatchReach || from + kBatchAhead > n) break;
      // An occurrence before the tail begins no pass (the tail never stops on the occurrence
      // of the pass that moved it, see batches_).
      const bool passes = from >= t;
      // The look back: the last start character among the characters from the tail on, at most
      // MaxBack of them.
      const std::size_t span = passes ? std::min(from - t, back) : 0;
      const std::uint64_t found =
          starts(data + from) & (span == 0 ? 0 : ~std::uint64_t{0} << (64 - span));
      const std::size_t start =
          from - 64 + static_cast<std::size_t>(63 - __builtin_clzll(found | 1));
      const std::size_t end = ends(from, ahead);
      // Whether the pass cut an item, as a mask: the compiler makes a jump of a plain condition
      // here, and stores the item only where it takes it, which costs a wrong guess a pass.
      const std::size_t item = std::size_t{0} - (static_cast<std::size_t>(passes) &
                                                 static_cast<std::size_t>(found != 0) &
                                                 static_cast<std::size_t>(end != npos));
      // The item: from the start character on (a space one left out: none lies between it and
      // the word, which is no space), to the terminator's end (which is no space). Written
      // always, kept only when it is one.
      run.items[made] = {t, start + spaceStart, end};
      made += item & 1;
      lastGiven = passes ? from : lastGiven;
      const std::size_t cut = std::max(end - spaceStart, t + 1);
      t = (cut & item) | (std::max(from + 1, t) & ~item);
    }
    run.tail = t;
    run.made = made;
    run.taken = j;
    run.lastGiven = lastGiven;
  }

#if defined(__x86_64__)
  // The same with the look back and the window in 32-byte registers.
  struct StartsInYmm {
    char start;
    __attribute__((target("avx2"))) std::uint64_t operator()(const char* at) const {
      const __m256i c = _mm256_set1_epi8(start);
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 64));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at - 32));
      return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, c))) |
             static_cast<std::uint64_t>(
                 static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, c))))
                 << 32;
    }
  };
  template <std::size_t N>
  struct EndsInYmm {
    const ShortWindowTerminators& terminators;
    const char* data;
    __attribute__((target("avx2,bmi"))) std::size_t operator()(std::size_t from,
                                                               std::size_t ahead) const {
      return terminators.FindFourInYmm<N>(data + from, from, ahead);
    }
  };
  // `N`: the number of terminators, 0 for any; four, as by default, unrolls their loop.
  template <std::size_t N>
  __attribute__((target("avx2,bmi"), noinline)) void BatchInYmm(BatchRun& run) const {
    RunBatch(run, StartsInYmm{startChar_}, EndsInYmm<N>{shortTerminators_, run.text.data()});
  }
#endif

  // The 64 bytes before `at` that are the start character, as a mask: bit 63 for at[-1].
  std::uint64_t StartsBefore(const char* at) const {
#if defined(__SSE2__)
    if (word_.vector()) {
      const __m128i c = _mm_set1_epi8(startChar_);
      std::uint64_t mask = 0;
      for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at - 64 + 16 * k));
        mask |= static_cast<std::uint64_t>(
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c))))
                << (16 * k);
      }
      return mask;
    }
#endif
    std::uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) mask |= std::uint64_t{at[k - 64] == startChar_} << k;
    return mask;
  }

  StreamFinder word_;
  bool batches_ = false;
  bool hasStart_;
  char startChar_;
  std::int64_t maxBack_;
  std::int64_t maxAhead_;
  bool shortWindows_;
  ShortWindowTerminators shortTerminators_;
  std::vector<Terminator> terminators_;
  // The pass waiting for the rest of its window.
  bool pending_ = false;
  std::size_t from_ = 0;
  std::size_t start_ = 0;
  // The last start character found by KeepFrom, and how far it has looked.
  std::size_t lastStart_ = npos;
  std::size_t startSeenTo_ = 0;
};

}  // namespace quav::detail
