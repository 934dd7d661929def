// Finding a fixed byte string in a text, the building block of the scanner.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/cpu_dispatch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quav {

class Finder {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  // The level of the processor's instructions it may use is read here (see cpu_dispatch.h).
  explicit Finder(std::string needle)
      : needle_(std::move(needle)), vector_(detail::ActiveLevel() >= detail::CpuLevel::kSse2) {}

  // Position of the first occurrence of the needle that starts at or after `begin` and ends at or
  // before `end` (end <= text.size()), or npos. An empty needle is never found.
  // Example: Finder(".com").FindIn("a.com.com", 2, 9) == 5; FindIn("a.com.com", 2, 8) == npos.
  std::size_t FindIn(std::string_view text, std::size_t begin, std::size_t end) const;

  // The same up to the end of the text.
  std::size_t Find(std::string_view text, std::size_t begin) const {
    return FindIn(text, begin, text.size());
  }

  std::size_t size() const { return needle_.size(); }
  bool empty() const { return needle_.empty(); }
  // Whether it may search in vector registers.
  bool vector() const { return vector_; }

 private:
  std::string needle_;
  bool vector_;
};

// The first occurrences of a needle at or after positions that only move forward, as the scanner
// asks for them, in time linear in the text however the needle overlaps itself: what a match or a
// partial match showed of the text is kept (as in Knuth-Morris-Pratt), and stretches with nothing
// pending are skipped with Finder.
class StreamFinder {
 public:
  static constexpr std::size_t npos = Finder::npos;

  explicit StreamFinder(std::string needle);

  // Position of the first occurrence that starts at or after `from`, or npos. `text` must be the
  // same text in every call, or that text with more appended (a text that arrives in pieces), and
  // `from` never smaller than in the call before. An occurrence is found only once it lies whole
  // in the text; after npos, a longer text is searched on from where the search stopped.
  // Example: with "aa" over "aaab", Next(text, 0) == 0, then Next(text, 1) == 1, Next(text, 2) ==
  // npos.
  std::size_t Next(std::string_view text, std::size_t from) {
    if (listed_) return NextListed(text, from);
    if (needle_.size() == 1) {
      // The usual search word is one byte, met every hundred bytes or so in mail text: a short
      // look in place costs less than the call into the general search, which takes over for
      // longer stretches.
#if defined(__SSE2__)
      if (finder_.vector()) {
        const __m128i c = _mm_set1_epi8(needle_[0]);
        const std::size_t stop = std::min(text.size(), from + kInPlace);
        std::size_t i = from;
        for (; i + 16 <= stop; i += 16) {
          const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)), c)));
          if (hits != 0) return OneByteAt(i + static_cast<std::size_t>(__builtin_ctz(hits)));
        }
        from = i;
      } else if (from < text.size() && text[from] == needle_[0]) {
        return OneByteAt(from);
      }
#else
      if (from < text.size() && text[from] == needle_[0]) return OneByteAt(from);
#endif
    }
    return NextFrom(text, from);
  }

  // For a one-byte needle in a text that arrives in pieces: the caller lists in the vector
  // returned the position of every occurrence, in order, as each piece arrives (as the streaming
  // scan's flattening does on the way), and Next takes them from there instead of searching.
  std::vector<std::size_t>& ListOccurrences() {
    listed_ = true;
    return occurrences_;
  }

  // Searches again from now on, for text still to come as well. What the list said agrees with
  // what the search will find, so nothing is found twice or lost.
  void StopListing() {
    listed_ = false;
    std::vector<std::size_t>().swap(occurrences_);
    nextListed_ = 0;
  }

  // For passes taken in a batch (see PassEngine::Batch): the listed occurrences that Next may
  // still give out (the first may be the one it gave out last, which a later tail skips), `count`
  // of them; null while nothing is listed.
  const std::size_t* ListedAhead(std::size_t& count) const {
    count = listed_ ? occurrences_.size() - nextListed_ : 0;
    return listed_ ? occurrences_.data() + nextListed_ : nullptr;
  }
  // The batch went through the first `taken` of them, none of which Next is to give out again,
  // and `lastGiven` was the last at which a pass began (npos: none did): Pending() counts from it,
  // as after Next gave it out.
  void TookListed(std::size_t taken, std::size_t lastGiven) {
    nextListed_ += taken;
    if (lastGiven != npos) OneByteAt(lastGiven);
  }

  // The earliest position at which an occurrence not yet given out can start: everything before
  // it may be dropped from the text.
  std::size_t Pending() const {
    return pos_ - state_;
  }

  // The first `delta` bytes of the text were dropped: positions count from there from now on.
  // Calls after it pass the shortened text and positions.
  void Rebase(std::size_t delta);

  std::size_t size() const {
    return needle_.size();
  }
  // Whether it may search in vector registers.
  bool vector() const {
    return finder_.vector();
  }
  const std::string& needle() const {
    return needle_;
  }

 private:
  static constexpr std::size_t kInPlace = 256;

  std::size_t NextFrom(std::string_view text, std::size_t from);
  std::size_t NextListed(std::string_view text, std::size_t from) {
    while (nextListed_ < occurrences_.size() && occurrences_[nextListed_] < from) ++nextListed_;
    // Those passed over go now and then, so the list holds about one piece's worth.
    if (nextListed_ >= 4096 && nextListed_ * 2 >= occurrences_.size()) {
      occurrences_.erase(occurrences_.begin(),
                         occurrences_.begin() + static_cast<std::ptrdiff_t>(nextListed_));
      nextListed_ = 0;
    }
    if (nextListed_ < occurrences_.size()) return OneByteAt(occurrences_[nextListed_]);
    pos_ = std::max(pos_, text.size());
    state_ = 0;
    return npos;
  }
  std::size_t OneByteAt(std::size_t at) {
    pos_ = at + 1;
    state_ = 1;
    return at;
  }

  std::string needle_;
  Finder finder_;
  std::vector<std::size_t> border_;  // border_[i]: longest proper border of needle_[0..i]
  std::size_t pos_ = 0;              // the text before pos_ has been looked at
  std::size_t state_ = 0;            // how much of the needle ends at pos_
  bool listed_ = false;              // occurrences are listed by the caller
  std::vector<std::size_t> occurrences_;
  std::size_t nextListed_ = 0;  // the first that Next may still give out
};

}  // namespace quav
