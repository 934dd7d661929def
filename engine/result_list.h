// The items of a scan in sorted order, and the result file they are saved to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quav {

// Items in ascending case-insensitive order, duplicates kept.
//
// Order: the letters A-Z count as a-z, then bytes compare as unsigned values, a prefix first;
// items equal but for letter case are ordered by their raw bytes ("Info@x.com" before
// "info@x.com"). Example: adding "b@x.com", "A@x.com", "c@x.com" lists "A@x.com", "b@x.com",
// "c@x.com".
//
// Harvested lists repeat themselves a lot, so each distinct item is stored once, in one byte
// arena, with the number of times it was added: millions of items cost no heap allocation each,
// and only the distinct ones are sorted, once, the first time the list is read after a change.
// To a reader the list is sorted at every moment and holds every item added, duplicates side by
// side.
class ResultList {
 public:
  // Empties the list and gives back its memory.
  void Clear();
  // Adds one item at its sorted place.
  void Add(std::string_view item) { Add(item, 1); }
  // Adds every item of `other`, as if each had been added here.
  void Merge(const ResultList& other);

  // All items, duplicates included.
  std::size_t size() const { return static_cast<std::size_t>(total_); }
  // Items that differ byte for byte.
  std::size_t distinctCount() const { return distinct_.size(); }
  // A list holding each distinct item of this one once.
  ResultList Unique() const;
  bool empty() const { return total_ == 0; }
  // The item at `index` in list order; index < size(). Valid until the list next changes.
  std::string_view operator[](std::size_t index) const;
  // Calls `visit` with every item in list order, duplicates included.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    SortIfNeeded();
    for (const std::uint32_t d : order_) {
      const std::string_view item = Text(distinct_[d]);
      for (std::uint64_t n = distinct_[d].count; n > 0; --n) visit(item);
    }
  }

  // Calls `write` with the items in list order, each followed by `separator`, gathered into pieces
  // of about a megabyte, so that writers make one call per piece rather than per item. Stops
  // giving pieces once `write` returns false; returns whether every piece was taken.
  template <typename Write>
  bool WritePieces(std::string_view separator, Write&& write) const {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::string piece;
    piece.reserve(kPiece + 256);
    bool ok = true;
    ForEach([&](std::string_view item) {
      if (!ok) return;
      piece.append(item);
      piece.append(separator);
      if (piece.size() >= kPiece) {
        ok = write(std::string_view(piece));
        piece.clear();
      }
    });
    return ok && (piece.empty() || write(std::string_view(piece)));
  }

  // Writes the result file: every item in list order followed by CR LF, nothing else (an empty
  // list gives an empty file), by SaveFile (see file_save.h for how the old file is kept safe and
  // what is thrown). The list is never changed by a save.
  void SaveToFile(const std::string& fileName) const;

 private:
  struct Distinct {
    std::uint64_t key;     // first eight bytes folded, big-endian: most comparisons end here
    std::uint64_t offset;  // into arena_
    std::uint32_t length;
    std::uint32_t hash;
    std::uint64_t count;  // how many times it was added
  };
  void Add(std::string_view item, std::uint64_t times);
  void SortIfNeeded() const;
  void Grow();
  std::string_view Text(const Distinct& d) const { return {arena_.data() + d.offset, d.length}; }

  std::vector<char> arena_;
  std::vector<Distinct> distinct_;    // in order of first arrival
  std::vector<std::uint32_t> slots_;  // open addressing: 1 + index into distinct_, 0 empty
  std::uint64_t total_ = 0;
  mutable std::vector<std::uint32_t> order_;  // distinct_ indices in list order
  mutable std::vector<std::uint64_t> ends_;   // ends_[i]: items up to and including order_[i]
  mutable bool sorted_ = true;
};

// True when `a` comes before `b` in the list's order.
bool ListOrderLess(std::string_view a, std::string_view b);

}  // namespace quav
