// What the result list's two files share about its items: the folded order, the hash, the
// comparisons, and where the items are kept. Internal to the list (result_list.cpp, the container,
// and result_sort.cpp, the sort and the result file).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quav::detail::list {

inline constexpr std::array<unsigned char, 256> MakeFoldTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return table;
}
inline constexpr std::array<unsigned char, 256> kFold = MakeFoldTable();

// Items never hold a NUL, so padding short items with zeros sorts a prefix first.
inline std::uint64_t FoldedKey(std::string_view item) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    key <<= 8;
    if (i < item.size()) key |= kFold[static_cast<unsigned char>(item[i])];
  }
  return key;
}

inline std::uint64_t Load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

inline std::uint32_t Load32(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

// The high and low halves of the full product, folded: the mixing step of the hash.
__extension__ typedef unsigned __int128 Wide;
inline std::uint64_t Fold(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline constexpr std::uint64_t kSeed[] = {0xA0761D6478BD642Full, 0xE7037ED1A0B428DBull,
                                          0x8EBC6AF09C88C6E3ull, 0x589965CC75374CC3ull};

// Four words that hold every byte of an item of 8 to 32 bytes, overlapping where it is shorter
// than 32: the first and last eight, and the eight after the first and before the last (the first
// and last again up to 16 bytes). Reading them costs no branch on the length, which varies from
// item to item and would be mispredicted about every time a loop ran over it.
struct Words {
  std::uint64_t w[4];
};
inline Words MiddleWords(const char* p, std::size_t size) {
  const std::size_t inner = size > 16 ? 8 : 0;
  return {{Load64(p), Load64(p + inner), Load64(p + size - 8 - inner), Load64(p + size - 8)}};
}

// A quick hash: items of up to 32 bytes, the usual ones, in two independent multiplications.
// Inlined, as the lookups' own code.
[[gnu::always_inline]] inline std::uint32_t Hash(std::string_view item) {
  const char* p = item.data();
  const std::size_t size = item.size();
  std::uint64_t a;
  std::uint64_t b;
  std::uint64_t seed = kSeed[0] ^ size;
  if (size >= 8 && size <= 32) {
    const Words words = MiddleWords(p, size);
    a = Fold(words.w[0] ^ kSeed[1], words.w[1] ^ seed) ^
        Fold(words.w[2] ^ kSeed[2], words.w[3] ^ kSeed[3]);
    b = size;
  } else if (size < 8) {
    if (size >= 4) {
      a = Load32(p);
      b = Load32(p + size - 4);
    } else if (size > 0) {
      const auto byte = [p](std::size_t i) {
        return std::uint64_t{static_cast<unsigned char>(p[i])};
      };
      a = byte(0) << 16 | byte(size >> 1) << 8 | byte(size - 1);
      b = 0;
    } else {
      a = 0;
      b = 0;
    }
  } else {
    std::size_t i = 0;
    for (; i + 32 < size; i += 32) {
      seed = Fold(Load64(p + i) ^ kSeed[1], Load64(p + i + 8) ^ seed) ^
             Fold(Load64(p + i + 16) ^ kSeed[2], Load64(p + i + 24) ^ kSeed[3]);
    }
    const Words words = MiddleWords(p + size - 32, 32);
    a = Fold(words.w[0] ^ kSeed[1], words.w[1] ^ seed) ^
        Fold(words.w[2] ^ kSeed[2], words.w[3] ^ kSeed[3]);
    b = size;
  }
  return static_cast<std::uint32_t>(Fold(a ^ kSeed[3], b ^ seed) >> 16);
}

// Equality of two items of the same size, without a library call for the usual short ones.
inline bool SameBytes(const char* a, const char* b, std::size_t size) {
  if (size >= 8 && size <= 32) {
    const Words x = MiddleWords(a, size);
    const Words y = MiddleWords(b, size);
    return ((x.w[0] ^ y.w[0]) | (x.w[1] ^ y.w[1]) | (x.w[2] ^ y.w[2]) | (x.w[3] ^ y.w[3])) == 0;
  }
  return std::memcmp(a, b, size) == 0;
}

// Three-way comparison in list order, starting at byte `from` (the bytes before are known equal
// after folding).
inline int Compare(std::string_view a, std::string_view b, std::size_t from) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = from; i < common; ++i) {
    const unsigned char x = kFold[static_cast<unsigned char>(a[i])];
    const unsigned char y = kFold[static_cast<unsigned char>(b[i])];
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

// Lists from this many distinct items on are sorted on two threads.
inline constexpr std::size_t kSortInParts = std::size_t{1} << 16;

// Arena blocks: the first ones small, so that a list of a few items (a thread's share of a short
// scan, say) stays small; then a megabyte each. An item longer than kOwnBlock gets a block
// of its own, so that no block wastes more than that at its end.
inline constexpr std::size_t kFirstBlock = 4096;
inline constexpr int kBlockShift = 20;
inline constexpr std::size_t kBlock = std::size_t{1} << kBlockShift;
inline constexpr std::size_t kOwnBlock = kBlock / 16;

// Indexes of records and appended items share 32 bits in the sort keys and the table's cells.
inline constexpr std::size_t kMostItems = 0xFFFFFFFEu;

// Hands the pages of freed blocks back to the system. The blocks of a list are small enough
// for the allocator to keep them among its own pages once it has given one back, and it returns
// such pages only from the end of its heap: without this, what a sort frees stays in the
// process's memory beside the sort keys, though nothing uses it.
inline void GiveBackFreed() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quav::detail::list
