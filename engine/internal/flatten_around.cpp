#include "engine/internal/flatten_around.h"

#include <algorithm>
#include <cstring>

#include "engine/internal/cpu_dispatch.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace quav::detail {
namespace {

inline bool IsBreak(unsigned char c) {
  return c == '\n' || c == '\r';
}

// What a byte flattens to, where it is not a line break and ends no text.
inline char Flat(unsigned char c) {
  return static_cast<unsigned char>(c - 0x20) > 0x5A ? ' ' : static_cast<char>(c);
}

constexpr unsigned char kEndMark = 0x1A;

// The set bits of a 16-bit mask, without the instruction that not every x86-64 processor has.
inline std::size_t Count16(unsigned mask) {
  mask = mask - ((mask >> 1) & 0x5555);
  mask = (mask & 0x3333) + ((mask >> 2) & 0x3333);
  mask = (mask + (mask >> 4)) & 0x0F0F;
  return (mask + (mask >> 8)) & 0x1F;
}

std::size_t FindScalar(const unsigned char* in, std::size_t size, unsigned char byte,
                       bool lineStart, std::size_t& breaks) {
  std::size_t counted = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = in[i];
    if (c == byte || (c == kEndMark && lineStart)) {
      breaks += counted;
      return i;
    }
    counted += IsBreak(c) ? 1 : 0;
    lineStart = c == '\n';
  }
  breaks += counted;
  return size;
}

#if defined(__SSE2__)
// Sixteen bytes at a time: the byte, or an end-of-text mark right after a LF (or at in[0] when it
// begins a line), stops the search; the line breaks of the blocks passed are counted from a mask.
std::size_t FindSse2(const unsigned char* in, std::size_t size, unsigned char byte, bool lineStart,
                     std::size_t& breaks) {
  const __m128i wanted = _mm_set1_epi8(static_cast<char>(byte));
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i mark = _mm_set1_epi8(static_cast<char>(kEndMark));
  std::size_t r = 0;
  std::size_t counted = 0;
  unsigned carry = lineStart ? 1 : 0;
  for (; r + 16 <= size; r += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r));
    const auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    const auto cut = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr))) | lfs;
    const unsigned hits =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted))) |
        (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, mark))) & ((lfs << 1) | carry));
    if (hits != 0) {
      const auto i = static_cast<unsigned>(__builtin_ctz(hits));
      breaks += counted + Count16(cut & ((1u << i) - 1));
      return r + i;
    }
    counted += Count16(cut);
    carry = (lfs >> 15) & 1;
  }
  breaks += counted;
  return r + FindScalar(in + r, size - r, byte, r == 0 ? lineStart : in[r - 1] == '\n', breaks);
}

__attribute__((target("avx2"))) inline std::uint64_t Mask(__m256i v) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(v)));
}

// The same, sixty-four bytes at a time in two AVX2 registers. The usual block holds neither the
// byte nor a mark: its line breaks are added up in byte counters, which are summed now and then,
// and only a block with either is looked at through masks.
__attribute__((target("avx2,bmi,popcnt"))) std::size_t FindAvx2(const unsigned char* in,
                                                                std::size_t size,
                                                                unsigned char byte, bool lineStart,
                                                                std::size_t& breaks) {
  const __m256i wanted = _mm256_set1_epi8(static_cast<char>(byte));
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i mark = _mm256_set1_epi8(static_cast<char>(kEndMark));
  std::size_t r = 0;
  std::size_t counted = 0;
  while (r + 64 <= size) {
    // Each step adds at most two to a counter.
    const std::size_t steps = std::min<std::size_t>((size - r) / 64, 127);
    __m256i sums = _mm256_setzero_si256();
    std::size_t k = 0;
    for (; k < steps; ++k) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + r + 64 * k));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + r + 64 * k + 32));
      const __m256i special = _mm256_or_si256(
          _mm256_or_si256(_mm256_cmpeq_epi8(a, wanted), _mm256_cmpeq_epi8(a, mark)),
          _mm256_or_si256(_mm256_cmpeq_epi8(b, wanted), _mm256_cmpeq_epi8(b, mark)));
      if (!_mm256_testz_si256(special, special)) break;
      sums = _mm256_sub_epi8(sums,
                             _mm256_or_si256(_mm256_cmpeq_epi8(a, lf), _mm256_cmpeq_epi8(a, cr)));
      sums = _mm256_sub_epi8(sums,
                             _mm256_or_si256(_mm256_cmpeq_epi8(b, lf), _mm256_cmpeq_epi8(b, cr)));
    }
    const __m256i wide = _mm256_sad_epu8(sums, _mm256_setzero_si256());
    counted +=
        static_cast<std::size_t>(_mm256_extract_epi64(wide, 0) + _mm256_extract_epi64(wide, 1) +
                                 _mm256_extract_epi64(wide, 2) + _mm256_extract_epi64(wide, 3));
    r += 64 * k;
    if (k == steps) continue;
    // The block with the byte or a mark, through masks: a mark counts only where it begins a line.
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + r));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + r + 32));
    const std::uint64_t carry = r == 0 ? (lineStart ? 1 : 0) : (in[r - 1] == '\n' ? 1 : 0);
    const std::uint64_t lfs = Mask(_mm256_cmpeq_epi8(a, lf)) | Mask(_mm256_cmpeq_epi8(b, lf)) << 32;
    const std::uint64_t cut =
        lfs | Mask(_mm256_cmpeq_epi8(a, cr)) | Mask(_mm256_cmpeq_epi8(b, cr)) << 32;
    const std::uint64_t marks = Mask(_mm256_cmpeq_epi8(a, mark)) | Mask(_mm256_cmpeq_epi8(b, mark))
                                                                       << 32;
    const std::uint64_t hits = Mask(_mm256_cmpeq_epi8(a, wanted)) |
                               Mask(_mm256_cmpeq_epi8(b, wanted)) << 32 |
                               (marks & ((lfs << 1) | carry));
    if (hits != 0) {
      const std::uint64_t i = _tzcnt_u64(hits);
      const std::uint64_t below = (std::uint64_t{1} << i) - 1;
      breaks += counted + static_cast<std::size_t>(__builtin_popcountll(cut & below));
      return r + i;
    }
    counted += static_cast<std::size_t>(__builtin_popcountll(cut));
    r += 64;
  }
  breaks += counted;
  return r + FindSse2(in + r, size - r, byte, r == 0 ? lineStart : in[r - 1] == '\n', breaks);
}
#endif

}  // namespace

std::size_t FindInRaw(const char* input, std::size_t size, char byte, bool lineStart,
                      std::size_t& breaks) {
  const auto* in = reinterpret_cast<const unsigned char*>(input);
  const auto wanted = static_cast<unsigned char>(byte);
#if defined(__SSE2__)
  const CpuLevel level = ActiveLevel();
  if (level >= CpuLevel::kAvx2) return FindAvx2(in, size, wanted, lineStart, breaks);
  if (level >= CpuLevel::kSse2) return FindSse2(in, size, wanted, lineStart, breaks);
#endif
  return FindScalar(in, size, wanted, lineStart, breaks);
}

std::uint64_t PositionMap::WholeOfEarlier(std::uint64_t given) {
  while (head_ + 1 < entries_.size() && entries_[head_ + 1].given <= given) ++head_;
  // The entries passed over go now and then, so the map holds about what the chain still holds.
  if (head_ >= 4096 && head_ * 2 >= entries_.size()) {
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
    watched_ = watched_ > head_ ? watched_ - head_ : 0;
    head_ = 0;
  }
  const Entry& e = entries_[head_];
  return given >= e.given ? e.whole + (given - e.given) : e.whole;
}

std::uint64_t PositionMap::GivenFromEarlier(std::uint64_t whole) {
  // Asked again and again for the same place far ahead (where the next stretch begins): the search
  // goes on from where it stopped last, unless it is asked for an earlier place.
  std::size_t i = std::max(head_, watched_);
  if (entries_[i].whole > whole) i = head_;
  while (i + 1 < entries_.size() && entries_[i + 1].whole <= whole) ++i;
  watched_ = i;
  const Entry& e = entries_[i];
  if (whole <= e.whole) return e.given;
  const std::uint64_t beyond = whole - e.whole;
  std::uint64_t given = beyond > ~std::uint64_t{0} - e.given ? ~std::uint64_t{0} : e.given + beyond;
  // In the gap after this neighbourhood: from the NUL that stands for its end.
  if (i + 1 < entries_.size()) given = std::min(given, entries_[i + 1].given - 1);
  return given;
}

AroundFlattener::AroundFlattener(char byte, char startChar, std::size_t back, std::size_t ahead,
                                 bool positions)
    : byte_(byte),
      startChar_(startChar),
      back_(back),
      ahead_(std::max<std::size_t>(ahead, 1)),
      positions_(positions),
      choice_(CurrentFlattenChoice()) {
  history_.reserve(back_);
  spare_.reserve(back_);
}

std::size_t AroundFlattener::Open(char* out, std::size_t& w, const unsigned char* in,
                                  std::size_t at, std::uint64_t from, std::uint64_t occurrence,
                                  FlattenState& state) {
  // Back from the occurrence through this piece, at most to `from`, and no further than the
  // nearest start character: a pass looks back no further than that one. Line breaks flatten to
  // nothing.
  std::size_t begin = at;
  const std::uint64_t lowest = std::max(from, pieceWhole_);
  auto need = static_cast<std::size_t>(occurrence - lowest);
  bool found = false;
  while (need > 0) {
    // Sixteen bytes at a time where they hold no line break, which is the usual case.
    unsigned breaks = 0xFFFF;
    if (begin >= 16) {
      unsigned starts = 0;
      breaks = Marks16(in + begin - 16, starts);
      if (breaks == 0) {
        if (starts != 0) {
          const auto back = static_cast<std::size_t>(__builtin_clz(starts) - 15);
          if (back <= need) {
            begin -= back;
            need -= back;
            found = true;
            break;
          }
        }
        if (need >= 16) {
          begin -= 16;
          need -= 16;
          continue;
        }
      }
    }
    // Byte by byte down to the last line break of the block, or to the end of the look back.
    const int steps = breaks == 0 ? 16 : 16 - (31 - __builtin_clz(breaks));
    for (int i = 0; i < steps && need > 0 && begin > 0; ++i) {
      --begin;
      if (IsBreak(in[begin])) continue;
      --need;
      if (Flat(in[begin]) == startChar_) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (found) {
    from = occurrence - (occurrence - lowest - need);
  } else if (from < pieceWhole_) {
    // And on through the characters kept of the pieces before.
    const auto n = static_cast<std::size_t>(pieceWhole_ - from);
    const std::size_t kept = history_.size();
    for (std::size_t i = kept; i > kept - n; --i) {
      if (history_[i - 1] == startChar_) {
        from = pieceWhole_ - (kept - (i - 1));
        break;
      }
    }
  }
  if (from > written_) {
    out[w++] = '\0';
    if (positions_) map_.Add(given_ + w, from);
  }
  if (from < pieceWhole_) {
    const auto n = static_cast<std::size_t>(pieceWhole_ - from);
    std::memcpy(out + w, history_.data() + (history_.size() - n), n);
    w += n;
    begin = 0;
    written_ = pieceWhole_;
  } else {
    written_ = from;
  }
  state.lineStart = begin == 0 ? pieceLineStart_ : in[begin - 1] == '\n';
  until_ = std::max(until_, occurrence + ahead_);
  return begin;
}

unsigned AroundFlattener::Marks16([[maybe_unused]] const unsigned char* in,
                                  [[maybe_unused]] unsigned& starts) const {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i breaks =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
  // Everything up to the space and from 0x7B on flattens to a space.
  const __m128i start = startChar_ == ' '
                            ? _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x20)), v),
                                           _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x7B)), v))
                            : _mm_cmpeq_epi8(v, _mm_set1_epi8(startChar_));
  starts = static_cast<unsigned>(_mm_movemask_epi8(start));
  return static_cast<unsigned>(_mm_movemask_epi8(breaks));
#else
  return 0xFFFF;  // byte by byte
#endif
}

std::size_t AroundFlattener::Reach(const unsigned char* in, std::size_t r, std::size_t limit,
                                   std::uint64_t need) const {
  // Sixteen bytes at a time, which hold 16 characters less their line breaks: where the
  // characters still needed end inside a block, the whole block is taken, as going a little
  // further costs nothing; and the last few bytes before `limit` are taken whole too.
  while (need > 0 && r < limit) {
    if (limit - r < 16) return limit;
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r));
    const __m128i breaks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    const std::size_t kept = 16 - Count16(static_cast<unsigned>(_mm_movemask_epi8(breaks)));
#else
    std::size_t kept = 0;
    for (int i = 0; i < 16; ++i) kept += IsBreak(in[r + i]) ? 0 : 1;
#endif
    need = need > kept ? need - kept : 0;
    r += 16;
  }
  return r;
}

void PositionMap::Truncate(std::size_t entries) {
  entries_.resize(std::max<std::size_t>(entries, 1));
  head_ = std::min(head_, entries_.size() - 1);
  watched_ = std::min(watched_, entries_.size() - 1);
}

void AroundFlattener::KeepHistory(const char* input, std::size_t size) {
  if (back_ == 0) return;
  const auto* in = reinterpret_cast<const unsigned char*>(input);
  spare_.clear();
  for (std::size_t i = size; i > 0 && spare_.size() < back_;) {
    --i;
    if (!IsBreak(in[i])) spare_.push_back(Flat(in[i]));
  }
  std::reverse(spare_.begin(), spare_.end());
  if (spare_.size() < back_) {
    const std::size_t more = std::min(back_ - spare_.size(), history_.size());
    spare_.insert(0, history_, history_.size() - more, more);
  }
  history_.swap(spare_);
}

std::size_t AroundFlattener::Piece(char* out, const char* input, std::size_t size,
                                   FlattenState& state, const ByteMarks* marks) {
  if (state.stopped || size == 0) return 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input);
  pieceWhole_ = whole_;
  pieceLineStart_ = state.lineStart;
  bool wholePiece = false;
  switch (choice_) {
    case FlattenChoice::kAlternating:
      wholePiece = whole_pieces_ = !whole_pieces_;
      break;
    case FlattenChoice::kMeasured:
      wholePiece = whole_pieces_;
      break;
    default:
      break;
  }
  const std::size_t marked = marks != nullptr ? marks->at->size() : 0;
  std::size_t w = 0;
  if (wholePiece) {
    // The whole piece is one neighbourhood, which reaches back as a pass may.
    if (whole_ >= until_) {
      Open(out, w, in, 0, std::max(whole_ >= back_ ? whole_ - back_ : 0, written_), whole_, state);
    }
    ByteMarks here{};
    if (marks != nullptr) here = ByteMarks{marks->byte, marks->at, marks->base + w};
    const std::size_t n =
        FlattenPiece(out + w, input, size, state, marks != nullptr ? &here : nullptr);
    // The last occurrence says how far the neighbourhood goes on into the next piece.
    std::size_t last = n;
    if (marks != nullptr) {
      if (marks->at->size() > marked) last = marks->at->back() - here.base;
    } else if (const void* hit = memrchr(out + w, byte_, n); hit != nullptr) {
      last = static_cast<std::size_t>(static_cast<const char*>(hit) - (out + w));
    }
    if (last < n) until_ = std::max(until_, whole_ + last + ahead_);
    w += n;
    whole_ += n;
    written_ = whole_;
  } else {
    w = Sparse(out, in, size, state, marks);
  }
  given_ += w;
  if (state.stopped) return w;
  state.lineStart = in[size - 1] == '\n';
  KeepHistory(input, size);
  if (choice_ == FlattenChoice::kMeasured) {
    // Neighbourhoods that cover most of a piece cost more than flattening all of it, which lists
    // the occurrences from its own registers; the next piece goes the way this one says. Found
    // on the 1 GiB bench corpora (see the README).
    if (!wholePiece) {
      whole_pieces_ = w * kWholeAbove.denominator > size * kWholeAbove.numerator;
    } else {
      const std::size_t found = marks != nullptr ? marks->at->size() - marked : size;
      whole_pieces_ =
          found * (back_ + ahead_) * kWholeAbove.denominator > size * kWholeAbove.numerator;
    }
  }
  return w;
}

std::size_t AroundFlattener::Sparse(char* out, const unsigned char* in, std::size_t size,
                                    FlattenState& state, const ByteMarks* marks) {
  const auto* input = reinterpret_cast<const char*>(in);
  const auto list = [&](std::size_t at) {
    if (marks != nullptr) marks->at->push_back(marks->base + at);
  };
  std::size_t w = 0;
  std::size_t r = 0;
  // The neighbourhood open, if any: its raw bytes from `begin` on are not flattened yet, and are
  // written from out[openAt] on, where the whole text's `openWhole` begins.
  bool open = whole_ < until_;
  std::size_t begin = 0;
  std::uint64_t openWhole = whole_;
  std::size_t openAt = 0;
  for (;;) {
    std::size_t breaks = 0;
    const std::size_t at = r + FindInRaw(input + r, size - r, byte_,
                                         r == 0 ? pieceLineStart_ : in[r - 1] == '\n', breaks);
    const std::uint64_t atWhole = whole_ + (at - r) - breaks;
    const bool occurrence = at < size && in[at] == static_cast<unsigned char>(byte_);
    if (open) {
      if (occurrence && atWhole <= until_ + back_) {
        // Its look back may reach into the neighbourhood open: that one runs on through it.
        until_ = std::max(until_, atWhole + ahead_);
        list(openAt + static_cast<std::size_t>(atWhole - openWhole));
        r = at + 1;
        whole_ = atWhole + 1;
        continue;
      }
      // The neighbourhood ends before what was found: flattened in one go, as far as it needs
      // (or to the end of the piece), never as far as the next occurrence.
      // Rounded up to whole blocks of 32 bytes, which the vector loops flatten without a rest.
      std::size_t end = Reach(in, r, at, until_ > whole_ ? until_ - whole_ : 0);
      end = std::min(at, begin + ((end - begin + 31) & ~std::size_t{31}));
      // The search went through these bytes: no end-of-text mark begins a line among them.
      const std::size_t n = FlattenClean(out + openAt, input + begin, end - begin);
      w = openAt + n;
      written_ = openWhole + n;
      open = false;
    }
    r = at;
    whole_ = atWhole;
    if (at == size) break;
    if (!occurrence) {
      state.stopped = true;  // an end-of-text mark
      break;
    }
    begin = Open(out, w, in, at, std::max(atWhole >= back_ ? atWhole - back_ : 0, written_),
                 atWhole, state);
    open = true;
    openWhole = written_;
    openAt = w;
    list(openAt + static_cast<std::size_t>(atWhole - openWhole));
    r = at + 1;
    whole_ = atWhole + 1;
  }
  return w;
}

}  // namespace quav::detail
