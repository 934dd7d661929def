// The terminators a pass looks for in the window after a match: for windows of any length, and
// all of them compared at once for the usual short windows. Internal to the engine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/cpu_dispatch.h"
#include "engine/internal/finder.h"
#include "engine/scan_settings.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quav::detail {

inline constexpr std::size_t npos = Finder::npos;

// A terminator for long windows. Matches only move forward, so the occurrence found for one window
// stays good until a match passes it; searching each window afresh would cost the window's length
// on every pass.
class Terminator {
 public:
  explicit Terminator(std::string key) : finder_(std::move(key)) {}

  std::size_t size() const { return finder_.size(); }
  std::size_t next() const { return next_; }
  void Rebase(std::size_t delta) { finder_.Rebase(delta); }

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
      keys_.push_back(Key{keys[k], 0, 0});
      Key& key = keys_.back();
      if (key.text.size() <= 8) {
        std::memcpy(&key.word, key.text.data(), key.text.size());
        key.mask = key.text.size() == 8 ? ~std::uint64_t{0}
                                        : (std::uint64_t{1} << (8 * key.text.size())) - 1;
      }
      if (firsts_.find(keys[k][0]) == std::string::npos) firsts_ += keys[k][0];
    }
#if defined(__SSE2__)
    // Each byte of each terminator, in every lane, for FindInVectors.
    const CpuLevel level = ActiveLevel();
    sse2_ = level >= CpuLevel::kSse2;
#if defined(__x86_64__)
    avx2_ = level >= CpuLevel::kAvx2;
#endif
    vectorKeys_ = sse2_ && !keys_.empty();
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      const std::string& key = keys_[k].text;
      if (key.size() > 8) {
        vectorKeys_ = false;
        break;
      }
      sizes_[k] = key.size();
      longest_ = std::max(longest_, key.size());
      for (std::size_t j = 0; j < key.size(); ++j) bytes_[k][j] = _mm_set1_epi8(key[j]);
      for (std::size_t j = 0; j < 4; ++j) {
        std::memset(four_[k].bytes[j], j < key.size() ? key[j] : 0, 32);
        std::memset(four_[k].any[j], j < key.size() ? 0 : 0xFF, 32);
      }
      // Where in a window of `length` characters the terminator lies whole.
      for (std::size_t length = key.size(); length <= 32; ++length)
        fits_[k][length] =
            static_cast<std::uint32_t>((std::uint64_t{2} << (length - key.size())) - 1);
    }
#endif
  }

#if defined(__x86_64__)
  // Whether FindFourInYmm serves every window of up to 32 characters: AVX2, and terminators of
  // up to four bytes.
  bool FourInYmm() const {
    return avx2_ && vectorKeys_ && longest_ <= 4;
  }
#endif

  // The end of the chosen terminator in [from, windowEnd), or npos.
  std::size_t Find(std::string_view text, std::size_t from, std::size_t windowEnd) const {
    const std::size_t length = windowEnd - from;
    if (keys_.empty() || length == 0) return npos;
#if defined(__SSE2__)
    if (vectorKeys_ && length <= 32 && from + 40 <= text.size())
      return FindInVectors(text, from, length);
#endif
    const std::uint64_t candidates = Candidates(text, from, length);
    if (candidates == 0) return npos;
    for (const Key& key : keys_) {
      const std::size_t m = key.text.size();
      if (m > length) continue;
      std::uint64_t fits = candidates & (~std::uint64_t{0} >> (64 - (length - m + 1)));
      while (fits != 0) {
        const std::size_t at = from + static_cast<std::size_t>(__builtin_ctzll(fits));
        if (key.mask != 0 && at + 8 <= text.size()) {
          // A short terminator is one masked compare of eight bytes.
          std::uint64_t here;
          std::memcpy(&here, text.data() + at, 8);
          if ((here & key.mask) == key.word) return at + m;
        } else if (Matches(text.data() + at, key.text)) {
          return at + m;
        }
        fits &= fits - 1;
      }
    }
    return npos;
  }

 private:
#if defined(__SSE2__)
  // Find for windows of up to 32 characters (the usual 30) and terminators of up to eight bytes,
  // with 40 bytes readable from the match: every terminator is compared at every place of the
  // window at once, one vector compare for each of its bytes, and the first one in list order
  // that occurs is taken. No branch depends on the text; which terminator a window holds, if any,
  // is beyond guessing for the processor, and the candidate loops above paid for every wrong
  // guess. The loops over a terminator's bytes end at its length, the same for every window, so
  // the processor learns them.
  std::size_t FindInVectors(std::string_view text, std::size_t from, std::size_t length) const {
    const char* p = text.data() + from;
#if defined(__x86_64__)
    if (avx2_) {
      return longest_ <= 4 ? FindFourInYmm(p, from, length) : FindInYmm<8>(p, from, length);
    }
#endif
    return longest_ <= 4 ? FindInVectors<4>(p, from, length) : FindInVectors<8>(p, from, length);
  }
#if defined(__x86_64__)
  // The same in 32-byte registers, where the whole window fits in one.
  template <std::size_t L>
  __attribute__((target("avx2"))) std::size_t FindInYmm(const char* p, std::size_t from,
                                                        std::size_t length) const {
    __m256i window[L];
    for (std::size_t j = 0; j < L; ++j) {
      window[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
    }
    // The places of each terminator, and which terminators occur: the first of those is taken
    // without a branch on which it is.
    std::uint32_t hits[kMaxKeys];
    std::uint32_t occur = 0;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      __m256i all = _mm256_cmpeq_epi8(window[0], _mm256_broadcastsi128_si256(bytes_[k][0]));
      for (std::size_t j = 1; j < L && j < sizes_[k]; ++j) {
        all = _mm256_and_si256(
            all, _mm256_cmpeq_epi8(window[j], _mm256_broadcastsi128_si256(bytes_[k][j])));
      }
      hits[k] = static_cast<std::uint32_t>(_mm256_movemask_epi8(all)) & fits_[k][length];
      occur |= static_cast<std::uint32_t>(hits[k] != 0) << k;
    }
    return Chosen(hits, occur, from);
  }
  // The same for terminators of up to four bytes, the usual case, each compared as four: the
  // places where one ends early match any byte. The same compares for every terminator, in a
  // loop without a branch on its bytes, cost half the loop above.
  __attribute__((target("avx2"))) static __m256i Load32(const void* at) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(at));
  }

 public:
  // Find for a window of `length` <= 32 characters at p = text + from, 40 bytes readable from p,
  // where FourInYmm(). `N`: the number of terminators, where the caller knows it (0: any).
  template <std::size_t N = 0>
  __attribute__((target("avx2,bmi"))) std::size_t FindFourInYmm(const char* p, std::size_t from,
                                                                std::size_t length) const {
    const __m256i w0 = Load32(p);
    const __m256i w1 = Load32(p + 1);
    const __m256i w2 = Load32(p + 2);
    const __m256i w3 = Load32(p + 3);
    const std::size_t count = N != 0 ? N : keys_.size();
    // Where each terminator lies, and which occur (with a mark past the last): the first that
    // occurs is taken without a jump on which it is, which would be guessed wrong whenever the
    // terminators a window holds change from one window to the next.
    std::uint32_t hits[kMaxKeys + 1];
    std::uint32_t occur = std::uint32_t{1} << count;
    for (std::size_t k = 0; k < count; ++k) {
      const FourBytes& key = four_[k];
      __m256i all = _mm256_cmpeq_epi8(w0, Load32(key.bytes[0]));
      all = _mm256_and_si256(
          all, _mm256_or_si256(_mm256_cmpeq_epi8(w1, Load32(key.bytes[1])), Load32(key.any[1])));
      all = _mm256_and_si256(
          all, _mm256_or_si256(_mm256_cmpeq_epi8(w2, Load32(key.bytes[2])), Load32(key.any[2])));
      all = _mm256_and_si256(
          all, _mm256_or_si256(_mm256_cmpeq_epi8(w3, Load32(key.bytes[3])), Load32(key.any[3])));
      hits[k] = static_cast<std::uint32_t>(_mm256_movemask_epi8(all)) & fits_[k][length];
      occur |= static_cast<std::uint32_t>(hits[k] != 0) << k;
    }
    hits[count] = 0;
    const std::uint32_t k = _tzcnt_u32(occur);
    const std::size_t end = from + _tzcnt_u32(hits[k]) + sizes_[k];
    // Where none occurs, k is the mark and the end is npos.
    return end | (std::size_t{0} - static_cast<std::size_t>(k == count));
  }
  std::size_t KeyCount() const {
    return keys_.size();
  }

 private:
#endif
  // Terminators of up to `L` bytes.
  template <std::size_t L>
  std::size_t FindInVectors(const char* p, std::size_t from, std::size_t length) const {
    __m128i lo[L];
    __m128i hi[L];
    for (std::size_t j = 0; j < L; ++j) {
      lo[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
      hi[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 + j));
    }
    std::uint32_t hits[kMaxKeys];
    std::uint32_t occur = 0;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      __m128i a = _mm_cmpeq_epi8(lo[0], bytes_[k][0]);
      __m128i b = _mm_cmpeq_epi8(hi[0], bytes_[k][0]);
      for (std::size_t j = 1; j < L && j < sizes_[k]; ++j) {
        a = _mm_and_si128(a, _mm_cmpeq_epi8(lo[j], bytes_[k][j]));
        b = _mm_and_si128(b, _mm_cmpeq_epi8(hi[j], bytes_[k][j]));
      }
      hits[k] = (static_cast<std::uint32_t>(_mm_movemask_epi8(a)) |
                 static_cast<std::uint32_t>(_mm_movemask_epi8(b)) << 16) &
                fits_[k][length];
      occur |= static_cast<std::uint32_t>(hits[k] != 0) << k;
    }
    return Chosen(hits, occur, from);
  }
  // The end of the first place of the first terminator in list order that occurs (bit k of
  // `occur`: terminator k does, at the places `hits[k]`).
  std::size_t Chosen(const std::uint32_t* hits, std::uint32_t occur, std::size_t from) const {
    if (occur == 0) return npos;
    const auto k = static_cast<std::size_t>(__builtin_ctz(occur));
    return from + static_cast<std::size_t>(__builtin_ctz(hits[k])) + sizes_[k];
  }
#endif

  // Bit i set: the byte at from + i is the first byte of some terminator.
  std::uint64_t Candidates(std::string_view text, std::size_t from, std::size_t length) const {
    std::uint64_t mask = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; sse2_ && i < length && from + i + 16 <= text.size(); i += 16) {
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

  struct Key {
    std::string text;
    std::uint64_t word;  // for terminators of up to eight bytes: their bytes, and
    std::uint64_t mask;  // which bytes of an eight-byte load they fill (0: longer terminator)
  };
  std::vector<Key> keys_;
  std::string firsts_;
#if defined(__SSE2__)
  bool sse2_ = false;
  bool vectorKeys_ = false;
  bool avx2_ = false;
  std::size_t longest_ = 0;
  std::size_t sizes_[kMaxKeys + 1] = {};  // and 0 past the last, for FindFourInYmm
  __m128i bytes_[kMaxKeys][8] = {};
  // For FindFourInYmm: each byte of a terminator of up to four bytes in every lane, and in
  // `any`, all ones for the places past its end.
  struct FourBytes {
    std::uint8_t bytes[4][32];
    std::uint8_t any[4][32];
  };
  FourBytes four_[kMaxKeys] = {};
  std::uint32_t fits_[kMaxKeys][33] = {};  // by the window's length
#endif
};

}  // namespace quav::detail
