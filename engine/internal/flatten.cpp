#include "engine/internal/flatten.h"

#include <cstdint>
#include <cstring>

#include "engine/internal/cpu_dispatch.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>

#include <array>
#endif

namespace quav {
namespace {

// FlattenInPlace for a piece of a text, written to `out`, which may be `in` itself or lie before
// it. `lineStart` tells whether the piece begins a line and is left telling whether the next piece
// does; `stopped` tells whether the piece ended at an end-of-text mark.
std::size_t FlattenRange(char* out, const char* in, std::size_t size, bool& lineStart,
                         bool& stopped, const detail::ByteMarks* marks = nullptr);

using detail::ActiveLevel;
using detail::CpuLevel;

inline char Flatten(unsigned char c) {
  // One unsigned compare covers both ends of the kept range 0x20..0x7A.
  return static_cast<unsigned char>(c - 0x20) > 0x5A ? ' ' : static_cast<char>(c);
}

// Handles one byte by the rules; returns false at the end-of-text mark.
inline bool Step(unsigned char c, char* out, std::size_t& w, bool& lineStart) {
  if (lineStart && c == 0x1A) return false;
  lineStart = false;
  if (c == '\n') {
    lineStart = true;
  } else if (c != '\r') {
    out[w++] = Flatten(c);
  }
  return true;
}

// Whether the text ends at a byte: an end-of-text mark that begins a line. Clears `lineStart`
// otherwise, as the byte begins no line after it.
inline bool EndsAt(unsigned char c, bool& lineStart) {
  if (!lineStart) return false;
  if (c == 0x1A) return true;
  lineStart = false;
  return false;
}

// A block in which an end-of-text mark begins a line, by the exact rules byte by byte; false once
// the text has ended.
inline bool StepBlock(const unsigned char* in, int size, char* out, std::size_t& w,
                      bool& lineStart) {
  for (int i = 0; i < size; ++i) {
    if (!Step(in[i], out, w, lineStart)) return false;
  }
  return true;
}

// Lists the copies of the marked byte among out[from, to).
void MarkRange(const char* out, std::size_t from, std::size_t to, const detail::ByteMarks& marks) {
  for (const char* p = out + from; p < out + to; ++p) {
    p = static_cast<const char*>(
        std::memchr(p, marks.byte, static_cast<std::size_t>(out + to - p)));
    if (p == nullptr) return;
    marks.at->push_back(marks.base + static_cast<std::size_t>(p - out));
  }
}

#if defined(__SSE2__)
// For every 8-bit mask of bytes to keep, the byte shuffle that packs those bytes to the front.
constexpr std::array<std::array<std::uint8_t, 8>, 256> MakePackTable() {
  std::array<std::array<std::uint8_t, 8>, 256> table{};
  for (int mask = 0; mask < 256; ++mask) {
    int n = 0;
    for (int i = 0; i < 8; ++i) {
      if ((mask >> i) & 1) table[mask][n++] = static_cast<std::uint8_t>(i);
    }
    while (n < 8) table[mask][n++] = 0x80;  // shuffles in a zero
  }
  return table;
}
constexpr std::array<std::array<std::uint8_t, 8>, 256> kPack = MakePackTable();

// Stores the bytes of `block` whose bit is set in `keep` at `out`, packed, and returns how many.
// Writes up to 16 bytes at `out`.
__attribute__((target("ssse3,popcnt"))) inline std::size_t PackSsse3(__m128i block, unsigned keep,
                                                                     char* out) {
  const unsigned low = keep & 0xFF;
  const unsigned high = keep >> 8;
  const __m128i lowOrder = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack[low].data()));
  const __m128i highOrder = _mm_add_epi8(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPack[high].data())), _mm_set1_epi8(8));
  const auto lowCount = static_cast<std::size_t>(__builtin_popcount(low));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(block, lowOrder));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + lowCount), _mm_shuffle_epi8(block, highOrder));
  return lowCount + static_cast<std::size_t>(__builtin_popcount(high));
}

constexpr std::size_t kPrefetchAhead = 2048;

// Gathers the marks of many blocks before they go to the list. Two places are written for every
// block whatever it holds, and counted only as far as the block has marks, so that the usual
// blocks (with none, one or two) cost no branch on how many.
class MarkBatch {
 public:
  explicit MarkBatch(const detail::ByteMarks* marks) : marks_(marks) {}

  // Bit i of `bits` stands for out[w + i].
  __attribute__((target("bmi,popcnt"))) void Add(std::uint64_t bits, std::size_t w) {
    const std::size_t at = marks_->base + w;
    const auto n = static_cast<unsigned>(__builtin_popcountll(bits));
    std::uint64_t rest = bits & (bits - 1);
    held_[count_] = at + _tzcnt_u64(bits);
    held_[count_ + 1] = at + _tzcnt_u64(rest);
    if (n <= 2) {
      count_ += n;
    } else {
      count_ += 2;
      for (rest &= rest - 1; rest != 0; rest &= rest - 1) held_[count_++] = at + _tzcnt_u64(rest);
    }
    if (count_ > kHeld - 66) Flush();
  }
  // Hands the gathered marks on; due before the list is added to otherwise, and at the end.
  void Flush() {
    marks_->at->insert(marks_->at->end(), held_, held_ + count_);
    count_ = 0;
  }
  // The end of a vector loop that read `read` bytes and wrote `written`: the marks go to the list,
  // and the loop's caller hears how far it read and whether the text ended there.
  std::size_t End(bool ended, std::size_t read, std::size_t written, std::size_t& consumed,
                  bool& stopped) {
    if (marks_ != nullptr) Flush();
    consumed = read;
    stopped = ended;
    return written;
  }

 private:
  static constexpr unsigned kHeld = 256;
  const detail::ByteMarks* marks_;
  std::size_t held_[kHeld];
  unsigned count_ = 0;
};

// FlattenRange sixty-four bytes at a time, for processors that can pack the kept bytes of a
// register in one instruction (AVX-512 VBMI2): a block with line breaks costs hardly more than
// one without. The same rules as the loops below.
// The marked byte's copies are listed on the way, from the same registers, at almost no cost.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt"))) std::size_t
FlattenRangeAvx512(char* out, const unsigned char* in, std::size_t size, bool& lineStart,
                   bool& stopped, std::size_t& consumed, const detail::ByteMarks* marks) {
  std::size_t r = 0;
  std::size_t w = 0;
  const __m512i lf = _mm512_set1_epi8('\n');
  const __m512i cr = _mm512_set1_epi8('\r');
  const __m512i low = _mm512_set1_epi8(0x20);
  const __m512i top = _mm512_set1_epi8(0x5A);
  const __m512i space = _mm512_set1_epi8(' ');
  const __m512i eof = _mm512_set1_epi8(0x1A);
  const __m512i mark = _mm512_set1_epi8(marks != nullptr ? marks->byte : '\0');
  MarkBatch batch(marks);
  const auto done = [&](bool ended) { return batch.End(ended, r, w, consumed, stopped); };
  while (r + 64 <= size) {
    // Mapped input comes page by page, and the processor's own prefetching stops at the end of
    // each page: fetch well ahead by hand, so that the next page is on its way in time.
    _mm_prefetch(reinterpret_cast<const char*>(in) + r + kPrefetchAhead, _MM_HINT_T0);
    if (EndsAt(in[r], lineStart)) return done(true);
    const __m512i v = _mm512_loadu_si512(in + r);
    const __mmask64 lfs = _mm512_cmpeq_epi8_mask(v, lf);
    const __mmask64 breaks = lfs | _mm512_cmpeq_epi8_mask(v, cr);
    // Outside 0x20..0x7A means (c - 0x20) > 0x5A, unsigned.
    const __mmask64 outside = _mm512_cmpgt_epu8_mask(_mm512_sub_epi8(v, low), top);
    const __m512i kept = _mm512_mask_mov_epi8(v, outside, space);
    if (breaks == 0) {
      _mm512_storeu_si512(out + w, kept);
      if (marks != nullptr) batch.Add(_mm512_cmpeq_epi8_mask(kept, mark), w);
      w += 64;
      r += 64;
      continue;
    }
    if (((lfs << 1) & _mm512_cmpeq_epi8_mask(v, eof)) != 0) {
      const std::size_t from = w;
      const bool goesOn = StepBlock(in + r, 64, out, w, lineStart);
      if (marks != nullptr) {
        batch.Flush();
        MarkRange(out, from, w, *marks);
      }
      if (!goesOn) return done(true);
      r += 64;
      continue;
    }
    // All sixty-four bytes are stored; the output moves on past the kept ones only. The output
    // never runs ahead of the input, so the store stays inside what the caller gave.
    _mm512_storeu_si512(out + w, _mm512_maskz_compress_epi8(~breaks, kept));
    if (marks != nullptr) {
      batch.Add(_pext_u64(_mm512_cmpeq_epi8_mask(kept, mark), ~breaks), w);
    }
    w += static_cast<std::size_t>(64 - __builtin_popcountll(breaks));
    lineStart = (lfs >> 63) != 0;
    r += 64;
  }
  return done(false);
}

// The places of the set bits of `bits` once the bytes whose bit is clear in `keep` are packed
// out, as bits again: a mark's place moves back by the dropped bytes before it. Blocks hold one or
// two marks at most as a rule, so a loop over them beats a bit-gather instruction, which some
// processors run slowly.
__attribute__((target("bmi,popcnt"))) inline std::uint64_t PackedBits(std::uint32_t bits,
                                                                      std::uint32_t keep) {
  std::uint64_t packed = 0;
  for (; bits != 0; bits &= bits - 1) {
    const std::uint32_t below = (bits & (0u - bits)) - 1;
    packed |= std::uint64_t{1} << __builtin_popcount(keep & below);
  }
  return packed;
}

// The 32 bytes `v` with every byte outside 0x20..0x7A turned into a space.
__attribute__((target("avx2"))) inline __m256i KeptBytes(__m256i v) {
  // Outside 0x20..0x7A means (c - 0x20) >= 0x5B unsigned: max(x, 0x5B) == x.
  const __m256i shifted = _mm256_sub_epi8(v, _mm256_set1_epi8(0x20));
  const __m256i outside =
      _mm256_cmpeq_epi8(_mm256_max_epu8(shifted, _mm256_set1_epi8(0x5B)), shifted);
  return _mm256_blendv_epi8(v, _mm256_set1_epi8(' '), outside);
}

// The line breaks of a 64-byte block (bit i: byte i is a CR or LF) as the runs of neighbours they
// form, such as the CR LF that ends a line: the first run, and the rest.
struct Runs {
  std::uint64_t first, rest;
};
inline Runs SplitRuns(std::uint64_t breaks) {
  const std::uint64_t rest = breaks & (breaks + (breaks & (0 - breaks)));
  return {breaks & ~rest, rest};
}
// Whether bits are none or one run: for the rest of a block's breaks, whether the block holds at
// most two runs, and so flattens with six stores.
inline bool AtMostOneRun(std::uint64_t breaks) {
  return ((breaks + (breaks & (0 - breaks))) & breaks) == 0;
}

// The 64 bytes at `in` as StoreTwoRuns takes them: the line breaks, the LFs and the end-of-text
// marks as bits, and the bytes with every one outside 0x20..0x7A turned into a space.
struct Block64 {
  __m256i low, high;
  std::uint64_t breaks, lfs, marks;
};
__attribute__((target("avx2"))) inline std::uint64_t Bits64(__m256i low, __m256i high) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}
__attribute__((target("avx2"))) inline Block64 Load64(const unsigned char* in) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32));
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i eof = _mm256_set1_epi8(0x1A);
  const __m256i aLf = _mm256_cmpeq_epi8(a, lf);
  const __m256i bLf = _mm256_cmpeq_epi8(b, lf);
  return {KeptBytes(a), KeptBytes(b),
          Bits64(_mm256_or_si256(aLf, _mm256_cmpeq_epi8(a, cr)),
                 _mm256_or_si256(bLf, _mm256_cmpeq_epi8(b, cr))),
          Bits64(aLf, bLf), Bits64(_mm256_cmpeq_epi8(a, eof), _mm256_cmpeq_epi8(b, eof))};
}

// Stores the 64 bytes at `from` to `to` with every byte outside 0x20..0x7A turned into a space.
__attribute__((target("avx2"))) inline void CopyKept(char* to, const unsigned char* from) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                      KeptBytes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from))));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32),
                      KeptBytes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32))));
}

// Flattens the 64-byte block at in[0] whose line breaks are at most two runs (see SplitRuns) to
// out[0]; returns the length written. The bytes before the first run stay where they are, those
// after it are stored again over it, read from in[0] on, and those after the second run over that
// one, so the block costs no branch on where its breaks lie: a line break every line or so is
// beyond the processor's guessing, and such blocks are nearly all of a text. Reads in[0, 128) and
// writes out[0, 128); the stores must not reach bytes of `in` still to be read (see Before).
__attribute__((target("avx2,bmi,popcnt"))) inline std::size_t StoreTwoRuns(char* out,
                                                                           const unsigned char* in,
                                                                           const Block64& block,
                                                                           Runs runs) {
  // 64 where there is no run.
  const std::uint64_t at1 = _tzcnt_u64(runs.first);
  const std::uint64_t at2 = _tzcnt_u64(runs.rest);
  const auto n1 = static_cast<std::size_t>(__builtin_popcountll(runs.first));
  const auto n2 = static_cast<std::size_t>(__builtin_popcountll(runs.rest));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), block.low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), block.high);
  CopyKept(out + at1, in + at1 + n1);
  // With no second run this stores what the line before stored there.
  CopyKept(out + at2 - n1, in + at2 + n2);
  return 64 - n1 - n2;
}

// Where the marks `marked` of a block whose line breaks are at most two runs stand once the runs
// are dropped, as bits: those after a run move back by its length.
__attribute__((target("popcnt"))) inline std::uint64_t MarksPastRuns(std::uint64_t marked,
                                                                     Runs runs) {
  // A block of nothing but line breaks holds no marks, whatever the shifts.
  const auto n1 = static_cast<unsigned>(__builtin_popcountll(runs.first)) & 63;
  const auto n2 = static_cast<unsigned>(__builtin_popcountll(runs.rest)) & 63;
  // Every bit below the run, every bit for no run.
  const std::uint64_t below1 = (runs.first & (0 - runs.first)) - 1;
  const std::uint64_t below2 = ((runs.rest & (0 - runs.rest)) >> n1) - 1;
  const std::uint64_t past1 = (marked & below1) | ((marked >> n1) & ~below1);
  return (past1 & below2) | ((past1 >> n2) & ~below2);
}

// How far an output of `size` bytes lies before its input (it may be the input itself, or lie
// before it), or 64 for one apart from it: with Before(...) + (read - written) >= 64, the stores
// of StoreTwoRuns reach no input still to be read.
inline std::size_t Before(const char* out, const unsigned char* in, std::size_t size) {
  const auto outAt = reinterpret_cast<std::uintptr_t>(out);
  const auto inAt = reinterpret_cast<std::uintptr_t>(in);
  return outAt + size <= inAt || inAt + size <= outAt ? std::size_t{64}
                                                      : static_cast<std::size_t>(inAt - outAt);
}

// The usual blocks of FlattenRangeAvx2 from in[r] on: sixty-four bytes with at most two runs of
// line breaks (see StoreTwoRuns) and no mark that ends the text, while the next block is there to
// be read; stops before the first block that is not one. Moves `r` and `w` on, and lists the marks
// of what it wrote (given as FlattenRangeAvx2 lists them, or nullptr). Apart from the loop that
// takes the rest, so that its constants stay in registers.
__attribute__((target("avx2,bmi,popcnt"), noinline)) void FlattenUsualAvx2(
    char* out, const unsigned char* in, std::size_t size, std::size_t before, std::size_t& r,
    std::size_t& w, bool& lineStart, const detail::ByteMarks* marks) {
  std::size_t read = r;
  std::size_t written = w;
  std::uint64_t starts = lineStart ? 1 : 0;
  const __m256i mark = _mm256_set1_epi8(marks != nullptr ? marks->byte : '\0');
  MarkBatch batch(marks);
  while (read + 128 <= size && before + (read - written) >= 64) {
    const Block64 block = Load64(in + read);
    const Runs runs = SplitRuns(block.breaks);
    if ((((block.lfs << 1) | starts) & block.marks) != 0 || !AtMostOneRun(runs.rest)) break;
    if (marks != nullptr) {
      batch.Add(MarksPastRuns(
                    Bits64(_mm256_cmpeq_epi8(block.low, mark), _mm256_cmpeq_epi8(block.high, mark)),
                    runs),
                written);
    }
    written += StoreTwoRuns(out + written, in + read, block, runs);
    starts = block.lfs >> 63;
    read += 64;
  }
  if (marks != nullptr) batch.Flush();
  r = read;
  w = written;
  lineStart = starts != 0;
}

// FlattenRange thirty-two bytes at a time, for processors with AVX2; the same rules as the
// sixteen-byte loop below, which it mirrors. The marked byte's copies are listed on the way, from
// the same registers: a second pass over the text to list them cost a sixth of the scan.
__attribute__((target("avx2,ssse3,bmi,popcnt"))) std::size_t FlattenRangeAvx2(
    char* out, const unsigned char* in, std::size_t size, bool& lineStart, bool& stopped,
    std::size_t& consumed, const detail::ByteMarks* marks) {
  std::size_t r = 0;
  std::size_t w = 0;
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i low = _mm256_set1_epi8(0x20);
  const __m256i top = _mm256_set1_epi8(0x5B);
  const __m256i space = _mm256_set1_epi8(' ');
  const __m256i eof = _mm256_set1_epi8(0x1A);
  const __m256i mark = _mm256_set1_epi8(marks != nullptr ? marks->byte : '\0');
  MarkBatch batch(marks);
  const auto done = [&](bool ended) { return batch.End(ended, r, w, consumed, stopped); };
  const std::size_t before = Before(out, in, size);
  while (r + 32 <= size) {
    // The usual blocks first, then one of thirty-two bytes.
    if (r + 128 <= size && before + (r - w) >= 64) {
      if (marks != nullptr) batch.Flush();
      FlattenUsualAvx2(out, in, size, before, r, w, lineStart, marks);
    }
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + r));
    const __m256i isLf = _mm256_cmpeq_epi8(v, lf);
    const std::uint64_t lfs = static_cast<std::uint32_t>(_mm256_movemask_epi8(isLf));
    const std::uint64_t breaks = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(isLf, _mm256_cmpeq_epi8(v, cr))));
    const std::uint64_t eofs =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, eof)));
    // Outside 0x20..0x7A means (c - 0x20) >= 0x5B unsigned: max(x, 0x5B) == x.
    const __m256i shifted = _mm256_sub_epi8(v, low);
    const __m256i outside = _mm256_cmpeq_epi8(_mm256_max_epu8(shifted, top), shifted);
    const __m256i kept = _mm256_blendv_epi8(v, space, outside);
    const auto marked =
        marks != nullptr
            ? static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(kept, mark)))
            : 0u;
    const std::uint64_t ends = ((lfs << 1) | (lineStart ? 1 : 0)) & eofs;
    if (ends != 0) {
      const std::size_t from = w;
      const bool goesOn = StepBlock(in + r, 32, out, w, lineStart);
      if (marks != nullptr) {
        batch.Flush();
        MarkRange(out, from, w, *marks);
      }
      if (!goesOn) return done(true);
      r += 32;
      continue;
    }
    if (breaks == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w), kept);
      if (marks != nullptr) batch.Add(marked, w);
      w += 32;
      lineStart = false;
      r += 32;
      continue;
    }
    const auto keep = static_cast<unsigned>(~breaks);
    if (marks != nullptr) batch.Add(PackedBits(marked & keep, keep), w);
    w += PackSsse3(_mm256_castsi256_si128(kept), keep & 0xFFFF, out + w);
    w += PackSsse3(_mm256_extracti128_si256(kept, 1), keep >> 16, out + w);
    lineStart = (lfs >> 31) != 0;
    r += 32;
  }
  return done(false);
}

// The flattening of bytes that hold no end-of-text mark at a line start, thirty-two at a time:
// what remains of the rules is to drop line breaks and to turn the bytes outside 0x20..0x7A into
// spaces. Neighbourhoods of a search word are short, so the loop has nothing to set up.
__attribute__((target("avx2,ssse3,bmi,popcnt"))) std::size_t FlattenCleanAvx2(
    char* out, const unsigned char* in, std::size_t size) {
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i low = _mm256_set1_epi8(0x20);
  const __m256i top = _mm256_set1_epi8(0x5B);
  const __m256i space = _mm256_set1_epi8(' ');
  std::size_t r = 0;
  std::size_t w = 0;
  for (; r + 32 <= size; r += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + r));
    const auto breaks = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, cr))));
    const __m256i shifted = _mm256_sub_epi8(v, low);
    const __m256i outside = _mm256_cmpeq_epi8(_mm256_max_epu8(shifted, top), shifted);
    const __m256i kept = _mm256_blendv_epi8(v, space, outside);
    if (breaks == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w), kept);
      w += 32;
      continue;
    }
    const unsigned keep = ~breaks;
    w += PackSsse3(_mm256_castsi256_si128(kept), keep & 0xFFFF, out + w);
    w += PackSsse3(_mm256_extracti128_si256(kept, 1), keep >> 16, out + w);
  }
  for (; r < size; ++r) {
    const unsigned char c = in[r];
    if (c != '\n' && c != '\r') out[w++] = Flatten(c);
  }
  return w;
}
#endif

}  // namespace

namespace {

// FlattenRange sixteen bytes at a time and byte by byte, the paths that list no marks themselves.
std::size_t FlattenUnmarked(char* out, const unsigned char* in, std::size_t size, bool& lineStart,
                            bool& stopped, CpuLevel level);

std::size_t FlattenRange(char* out, const char* input, std::size_t size, bool& lineStart,
                         bool& stopped, const detail::ByteMarks* marks) {
  const auto* in = reinterpret_cast<const unsigned char*>(input);
  std::size_t r = 0;
  std::size_t w = 0;
  const CpuLevel level = ActiveLevel();
#if defined(__SSE2__)
  bool ended = false;
  if (level >= CpuLevel::kAvx512) {
    w = FlattenRangeAvx512(out, in, size, lineStart, ended, r, marks);
  } else if (level >= CpuLevel::kAvx2) {
    w = FlattenRangeAvx2(out, in, size, lineStart, ended, r, marks);
  }
  if (ended) {
    stopped = true;
    return w;
  }
#endif
  // The rest, and everything on other processors, is listed once it is written.
  const std::size_t listed = w;
  w += FlattenUnmarked(out + w, in + r, size - r, lineStart, stopped, level);
  if (marks != nullptr) MarkRange(out, listed, w, *marks);
  return w;
}

std::size_t FlattenUnmarked(char* out, const unsigned char* in, std::size_t size, bool& lineStart,
                            bool& stopped, [[maybe_unused]] CpuLevel level) {
  std::size_t r = 0;
  std::size_t w = 0;
  stopped = true;
#if defined(__SSE2__)
  // Line breaks are rare next to ordinary bytes: sixteen bytes at a time are filtered and stored
  // whole when none of them is a CR or LF, and only the blocks holding one go byte by byte. The
  // output never runs ahead of the input, so storing in place is safe.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i low = _mm_set1_epi8(0x20);
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i top = _mm_set1_epi8(static_cast<char>(0x5A ^ 0x80));
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i eof = _mm_set1_epi8(0x1A);
  while (level >= CpuLevel::kSse2 && r + 16 <= size) {
    if (EndsAt(in[r], lineStart)) return w;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r));
    const __m128i isLf = _mm_cmpeq_epi8(v, lf);
    const int breaks = _mm_movemask_epi8(_mm_or_si128(isLf, _mm_cmpeq_epi8(v, cr)));
    // Outside 0x20..0x7A means (c - 0x20) > 0x5A unsigned; SSE2 compares signed, so bias both.
    const __m128i shifted = _mm_xor_si128(_mm_sub_epi8(v, low), bias);
    const __m128i outside = _mm_cmpgt_epi8(shifted, top);
    const __m128i kept = _mm_or_si128(_mm_and_si128(outside, space), _mm_andnot_si128(outside, v));
    if (breaks == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + w), kept);
      w += 16;
      r += 16;
      continue;
    }
    const int lfs = _mm_movemask_epi8(isLf);
    const int marks = _mm_movemask_epi8(_mm_cmpeq_epi8(v, eof));
    if (((lfs << 1) & marks & 0xFFFF) != 0) {
      // An end-of-text mark starts a line in this block: the exact rules, byte by byte.
      if (!StepBlock(in + r, 16, out, w, lineStart)) return w;
      r += 16;
      continue;
    }
    // The block is in registers, so writing its kept bytes over its own input is harmless: the
    // output never runs ahead of the input.
    if (level >= CpuLevel::kSsse3) {
      w += PackSsse3(kept, static_cast<unsigned>(~breaks) & 0xFFFF, out + w);
    } else {
      // Every byte is stored, and the output moves on only past the ones that are not breaks.
      alignas(16) char block[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(block), kept);
      for (int i = 0; i < 16; ++i) {
        out[w] = block[i];
        w += static_cast<std::size_t>(((breaks >> i) & 1) ^ 1);
      }
    }
    lineStart = (lfs & 0x8000) != 0;
    r += 16;
  }
#endif
  for (; r < size; ++r) {
    if (!Step(in[r], out, w, lineStart)) return w;
  }
  stopped = false;
  return w;
}

}  // namespace

namespace detail {

std::size_t FlattenPiece(char* out, const char* in, std::size_t size, FlattenState& state,
                         const ByteMarks* marks) {
  if (state.stopped) return 0;
  return FlattenRange(out, in, size, state.lineStart, state.stopped, marks);
}

std::size_t FlattenClean(char* out, const char* in, std::size_t size) {
#if defined(__SSE2__)
  if (ActiveLevel() >= CpuLevel::kAvx2) {
    return FlattenCleanAvx2(out, reinterpret_cast<const unsigned char*>(in), size);
  }
#endif
  // No mark begins a line among these bytes, so none is taken for one where no line begins.
  FlattenState state{false, false};
  return FlattenPiece(out, in, size, state);
}

}  // namespace detail

}  // namespace quav
