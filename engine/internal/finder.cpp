#include "engine/internal/finder.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quav {

std::size_t Finder::FindIn(std::string_view text, std::size_t begin, std::size_t end) const {
  const std::size_t m = needle_.size();
  if (m == 0 || end > text.size() || begin >= end || end - begin < m) return npos;
  const char* t = text.data();
  if (m == 1) {
    // memchr is much faster than a general search for a single byte, the usual search word.
    const void* hit = std::memchr(t + begin, needle_[0], end - begin);
    return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - t);
  }
  const char first = needle_[0];
  const char last = needle_[m - 1];
  const char* middle = needle_.data() + 1;
  const std::size_t lastStart = end - m;  // the last position an occurrence may start at
  std::size_t i = begin;
#if defined(__SSE2__)
  // Sixteen candidate starts at a time: only where both the first and the last byte of the needle
  // fit is the rest compared. Typical terminators are short and rare enough that few candidates
  // survive, and unlike a skip-table search there is no table to build for every small window.
  const __m128i f = _mm_set1_epi8(first);
  const __m128i l = _mm_set1_epi8(last);
  // Blocks may read past `end` while the text goes on; candidates past lastStart are masked off,
  // so a short window costs one or two blocks and no byte-by-byte tail.
  while (vector_ && i <= lastStart && i + 15 + m <= text.size()) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i + m - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, f), _mm_cmpeq_epi8(b, l))));
    if (lastStart - i < 15) mask &= (2u << (lastStart - i)) - 1;
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(t + at + 1, middle, m - 2) == 0) return at;
      mask &= mask - 1;
    }
    i += 16;
  }
#endif
  for (; i <= lastStart; ++i) {
    if (t[i] == first && t[i + m - 1] == last && std::memcmp(t + i + 1, middle, m - 2) == 0) {
      return i;
    }
  }
  return npos;
}

StreamFinder::StreamFinder(std::string needle)
    : needle_(needle), finder_(std::move(needle)), border_(needle_.size(), 0) {
  for (std::size_t i = 1, k = 0; i < needle_.size(); ++i) {
    while (k > 0 && needle_[i] != needle_[k]) k = border_[k - 1];
    if (needle_[i] == needle_[k]) ++k;
    border_[i] = k;
  }
}

std::size_t StreamFinder::NextFrom(std::string_view text, std::size_t from) {
  const std::size_t m = needle_.size();
  if (m == 0) return npos;
  if (state_ == m && pos_ - m >= from) return pos_ - m;  // the last match still counts
  if (from >= pos_) {
    pos_ = from;
    state_ = 0;
  } else {
    // Forget partial matches that begin before `from`.
    while (state_ > 0 && pos_ - state_ < from) state_ = border_[state_ - 1];
  }
  for (;;) {
    if (state_ == 0) {
      const std::size_t hit = finder_.Find(text, pos_);
      if (hit == npos) {
        // Only an occurrence that begins in the last m - 1 bytes can still complete when more
        // text arrives; searching on from there keeps the whole search linear.
        if (text.size() >= m && text.size() - (m - 1) > pos_) pos_ = text.size() - (m - 1);
        return npos;
      }
      pos_ = hit + m;
      state_ = m;
      return hit;
    }
    if (pos_ >= text.size()) return npos;
    const char c = text[pos_++];
    while (state_ > 0 && c != needle_[state_]) state_ = border_[state_ - 1];
    if (c == needle_[state_]) ++state_;
    if (state_ == m) return pos_ - m;
  }
}

void StreamFinder::Rebase(std::size_t delta) {
  if (listed_) {
    // Those given out or passed over are done with; the rest lie past the dropped bytes.
    const auto done = std::find_if(occurrences_.begin() + static_cast<std::ptrdiff_t>(nextListed_),
                                   occurrences_.end(), [&](std::size_t at) { return at >= delta; });
    occurrences_.erase(occurrences_.begin(), done);
    for (std::size_t& at : occurrences_) at -= delta;
    nextListed_ = 0;
  }
  if (pos_ < delta) {
    pos_ = 0;
    state_ = 0;
    return;
  }
  // A partial match that began in the dropped bytes can no longer be given out.
  while (state_ > 0 && pos_ - state_ < delta) state_ = border_[state_ - 1];
  pos_ -= delta;
}

}  // namespace quav
