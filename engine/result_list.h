// The items of a scan in sorted order, and the result file they are saved to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quav {

// Items in ascending case-insensitive order, duplicates kept.
//
// Order: the letters A-Z count as a-z, then bytes compare as unsigned values, a prefix first;
// items equal but for letter case are ordered by their raw bytes ("Info@x.com" before
// "info@x.com"). Example: adding "b@x.com", "A@x.com", "c@x.com" lists "A@x.com", "b@x.com",
// "c@x.com".
//
// Harvested lists repeat themselves a lot, so each distinct item is stored once, with the number
// of times it was added, and only the distinct ones are sorted, once, the first time the list is
// read after a change. To a reader the list is sorted at every moment and holds every item added,
// duplicates side by side.
//
// Memory: a distinct item costs its own bytes plus under 40 (about 35 for ten million items),
// counting the moments when the list grows and the first read's sort (a long list is sorted on a
// second thread as well, which the sort waits for); a list of a few items holds
// some tens of KiB. Storage grows in fixed blocks and is never copied to a larger place, and
// adding an item allocates nothing but, now and then, a new block. Adding after a read that
// sorted rebuilds the lookup table the sort let go of, once.
//
// Failure: Add, AddMany and Merge throw std::bad_alloc when memory runs out (or past 4294967294
// distinct items); the list then holds every item added before, and Merge's part of `other` up to
// the failure, and stays usable. A read can throw std::bad_alloc too the first time after a
// change; the list is unchanged then. Copying copies the items; moving leaves the source empty.
class ResultList {
 public:
  ResultList() = default;
  ResultList(const ResultList&) = default;
  ResultList& operator=(const ResultList&) = default;
  ResultList(ResultList&& other) noexcept { Swap(other); }
  ResultList& operator=(ResultList&& other) noexcept;

  // Empties the list and gives back its memory.
  void Clear() noexcept;
  // Adds one item at its sorted place.
  void Add(std::string_view item) { Add(item, 1); }
  // Adds `times` copies of `item` at once, as `times` calls of Add would (none for 0): how a list
  // saved with its counts is read back.
  void AddCopies(std::string_view item, std::uint64_t times) {
    if (times > 0) Add(item, times);
  }
  // Adds `count` items, as Add does one by one, but faster for a long run of them: the memory
  // each item's lookup touches is fetched some items ahead, so that the waits overlap instead of
  // coming one after the other. When it throws, the items before the one that failed are in the
  // list, and none after it.
  void AddMany(const std::string_view* items, std::size_t count);
  // Adds every item of `other`, as if each had been added here.
  void Merge(const ResultList& other);
  // The same, taking over `other`'s storage when this list is empty (the usual case: one list
  // per thread merged into an empty one), so that nothing is copied. `other` is left empty.
  void Merge(ResultList&& other);

  // All items, duplicates included.
  std::size_t size() const { return static_cast<std::size_t>(total_); }
  // Items that differ byte for byte.
  std::size_t distinctCount() const { return recordCount_; }
  // A list holding each distinct item of this one once.
  ResultList Unique() const;
  bool empty() const { return total_ == 0; }
  // The bytes the list holds now, its items' own bytes included.
  std::size_t MemoryBytes() const;
  // The item at `index` in list order; index < size(). Valid until the list next changes.
  std::string_view operator[](std::size_t index) const;
  // Calls `visit` with every item in list order, duplicates included.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    SortIfNeeded();
    for (std::size_t i = 0; i < recordCount_; ++i) {
      const Record& record = RecordAt(i);
      const std::string_view item = Text(record);
      for (std::uint64_t n = Count(record); n > 0; --n) visit(item);
    }
  }

  // Calls `write` with the items in list order, each followed by `separator`, gathered into pieces
  // of about a megabyte, so that writers make one call per piece rather than per item. Stops
  // giving pieces once `write` returns false; returns whether every piece was taken.
  template <typename Write>
  bool WritePieces(std::string_view separator, Write&& write) const {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    SortIfNeeded();
    std::string piece(kPiece, '\0');
    std::size_t used = 0;
    for (std::size_t i = 0; i < recordCount_; ++i) {
      const Record& record = RecordAt(i);
      const std::string_view item = Text(record);
      const std::size_t line = item.size() + separator.size();
      if (line == 0) continue;
      // A distinct item is written once and then copied as often as it was found, doubling.
      for (std::uint64_t left = Count(record); left > 0;) {
        if (used > 0 && used + line > kPiece) {
          if (!write(std::string_view(piece.data(), used))) return false;
          used = 0;
        }
        const std::uint64_t fit =
            std::max<std::size_t>((kPiece - std::min(used, kPiece)) / line, 1);
        const auto copies = static_cast<std::size_t>(std::min(left, fit));
        if (piece.size() < used + copies * line) piece.resize(used + copies * line);
        char* first = piece.data() + used;
        std::memcpy(first, item.data(), item.size());
        std::memcpy(first + item.size(), separator.data(), separator.size());
        for (std::size_t done = 1; done < copies;) {
          const std::size_t more = std::min(done, copies - done);
          std::memcpy(first + done * line, first, more * line);
          done += more;
        }
        used += copies * line;
        left -= copies;
      }
    }
    return used == 0 || write(std::string_view(piece.data(), used));
  }

  // Writes the result file: every item in list order followed by CR LF, nothing else (an empty
  // list gives an empty file), by SaveFile (see file_save.h for how the old file is kept safe and
  // what is thrown). The list is never changed by a save.
  void SaveToFile(const std::string& fileName) const;

 private:
  // One distinct item. Records live in fixed blocks: in order of arrival while items come in,
  // in list order once sorted.
  struct Record {
    std::uint64_t at;     // block << 32 | offset in arena_: the item's length, then its bytes
    std::uint32_t hash;   // kept for the lookup table, which is rebuilt from the records
    std::uint32_t count;  // how many times it was added; kCountElsewhere: see bigCounts_
  };
  static constexpr std::uint32_t kCountElsewhere = 0xFFFFFFFFu;
  static constexpr std::size_t kNoBlock = ~std::size_t{0};
  static constexpr int kRecordShift = 10;  // 1024 records (16 KiB) a block
  static constexpr std::size_t kRecordMask = (std::size_t{1} << kRecordShift) - 1;

  // One part of the lookup table, picked by the top bits of the hash: the parts grow one at a
  // time, so growing never holds the whole table twice. Open addressing; a cell holds 1 + the
  // record's index, 0 when empty.
  struct Shard {
    std::vector<std::uint32_t> cells;
    std::size_t used = 0;
  };

  void Swap(ResultList& other) noexcept;
  void Add(std::string_view item, std::uint64_t times);
  void AddHashed(std::string_view item, std::uint64_t times, std::uint32_t hash);
  void AddCount(Record& record, std::uint64_t times);
  void BuildTable();
  void GrowShard(Shard& shard);
  char* ArenaRoom(std::size_t bytes, std::uint64_t& at);
  void SortIfNeeded() const;
  void SortRecords() const;
  std::uint64_t BigCount(std::uint64_t at) const;

  Record& RecordAt(std::size_t i) const { return records_[i >> kRecordShift][i & kRecordMask]; }
  std::uint64_t Count(const Record& record) const {
    return record.count != kCountElsewhere ? record.count : BigCount(record.at);
  }
  // Where the record's item is stored: its length, then its bytes.
  const char* Stored(const Record& record) const {
    return arena_[record.at >> 32].data() + (record.at & 0xFFFFFFFFu);
  }
  static std::string_view TextAt(const char* stored) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(stored);
    std::uint64_t length = 0;
    for (int shift = 0;; shift += 7) {  // little-endian base 128, high bit: more follows
      const unsigned char byte = *p++;
      length |= std::uint64_t{byte & 0x7Fu} << shift;
      if (byte < 0x80) break;
    }
    return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(length)};
  }
  std::string_view Text(const Record& record) const { return TextAt(Stored(record)); }

  std::vector<std::vector<char>> arena_;  // item bytes; blocks fill one after the other
  std::size_t open_ = kNoBlock;           // the block being filled
  std::size_t openUsed_ = 0;              // its bytes in use
  std::size_t openBlocks_ = 0;            // blocks opened so far: the first ones are small
  mutable std::vector<std::vector<Record>> records_;
  std::size_t recordCount_ = 0;
  mutable std::vector<Shard> table_;                            // empty when let go of by a read
  std::unordered_map<std::uint64_t, std::uint64_t> bigCounts_;  // by Record::at
  std::uint64_t total_ = 0;
  mutable std::size_t sortedRecords_ = 0;    // records_ [0, sortedRecords_) are in list order
  mutable std::vector<std::uint64_t> sums_;  // sums_[b]: items before record b << kSumShift
  mutable bool sumsValid_ = true;
  static constexpr int kSumShift = 6;
};

// True when `a` comes before `b` in the list's order.
bool ListOrderLess(std::string_view a, std::string_view b);

}  // namespace quav
