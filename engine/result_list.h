// The items of a scan in sorted order, and the result file they are saved to.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/file_save.h"

namespace quav {

// Items in ascending case-insensitive order, duplicates kept.
//
// Order: the letters A-Z count as a-z, then bytes compare as unsigned values, a prefix first;
// items equal but for letter case are ordered by their raw bytes ("Info@x.com" before
// "info@x.com"). Example: adding "b@x.com", "A@x.com", "c@x.com" lists "A@x.com", "b@x.com",
// "c@x.com".
//
// Each distinct item is stored once, with the number of times it was added, and only the
// distinct ones are sorted, once, by Sort() or by the first read after a change. To a reader the
// list is sorted at every moment and holds every item added, duplicates side by side.
//
// How items are kept depends on what arrives. While most items are repeats (a mailbox names the
// same people again and again), a lookup table finds each item's earlier copy. Once the list has
// grown large and most items keep being new (a list of ten million different addresses), the
// table would cost more than it saves: the list then only appends, and the sort puts the copies
// of an item side by side and counts them. A sample of the appended items watches the share of
// repeats; when they come to dominate, the list is sorted and counted at once, and the table
// comes back. Either way the cost of adding grows with the number of items, and the memory with
// the bytes of the distinct ones.
//
// Memory: a distinct item costs its own bytes plus some tens at the peak, the sort included: a
// list of ten million different items about 15 at the sort and 13 after it, one of twelve
// million items of which three million are distinct about 44 (the repeats' counting table and
// the sort's keys are there at once: bench/list_memory measures both). A list of a few
// items holds some tens of KiB. Storage grows in fixed blocks and is never copied to a larger
// place, and adding an item allocates nothing but, now and then, a new block.
//
// Threads: const members (the readers) may be called from several threads at once; the first
// one after a change sorts, under a lock the others wait on. Sort() chooses when and on which
// thread that cost is paid: after it, until the next change, no reader sorts. Changing members
// need the list to themselves.
//
// Failure: Add, AddMany, Merge and Sort throw std::bad_alloc when memory runs out (or past
// 4294967294 distinct items); the list then holds every item added before, and Merge's part of
// `other` up to the failure, and stays usable. A read can throw std::bad_alloc too the first time
// after a change; the list is unchanged then. Copying copies the items; moving leaves the source
// empty.
class ResultList {
 public:
  // How often a writer gives each item: as often as it was added, or once (a list of the
  // distinct items, without copying the list).
  enum class Copies { kEach, kOnce };

  ResultList() = default;
  // A list that counts the items added and keeps none, in a few bytes however many there are:
  // for a count alone. Merged with another list it adds up the counts; its readers see no items
  // (size() is the count, distinctCount() 0, the walks give nothing).
  static ResultList CountOnly() {
    ResultList list;
    list.countOnly_ = true;
    return list;
  }
  // An empty list that keeps items as this one does (all of them, or only their count): for the
  // lists a scan fills before it hands them to this one.
  ResultList EmptyLike() const { return countOnly_ ? CountOnly() : ResultList(); }
  ResultList(const ResultList& other);
  ResultList& operator=(const ResultList& other);
  ResultList(ResultList&& other) noexcept { Swap(other); }
  ResultList& operator=(ResultList&& other) noexcept;

  // Empties the list and gives back its memory; a counting list goes on counting.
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
  // The same, taking over `other`'s storage where it can (always when this list is empty, the
  // usual case of one list per thread merged into an empty one; and when either list only
  // appends), so that no item is copied. `other` is left empty.
  void Merge(ResultList&& other);
  // Puts the distinct items in list order and counts them, on this thread and, for a long list,
  // on a second one as well. Readers do it themselves when needed; calling it first keeps its
  // time out of them (a window sorts on its worker thread, a command line before it reports
  // progress). Nothing happens when the list is sorted already.
  void Sort();

  // All items, duplicates included.
  std::size_t size() const { return static_cast<std::size_t>(total_); }
  bool empty() const { return total_ == 0; }
  // Items that differ byte for byte. Sorts first if needed: a list that only appends knows its
  // distinct items only once sorted.
  std::size_t distinctCount() const;
  // A list holding each distinct item of this one once.
  ResultList Unique() const;
  // The bytes the list holds now, its items' own bytes included.
  std::size_t MemoryBytes() const;
  // The item at `index` in list order; index < size(). Valid until the list next changes.
  std::string_view operator[](std::size_t index) const;
  // Calls `visit(item, count)` with every distinct item in list order and the number of times
  // it was added (at least 1): what a list of distinct items, or of items with their counts,
  // needs without copying anything.
  template <typename Visit>
  void ForEachDistinct(Visit&& visit) const {
    SortIfNeeded();
    const std::size_t count = sorted_.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i + kWalkAhead < count) __builtin_prefetch(Stored(sorted_[i + kWalkAhead].at()));
      visit(TextAt(Stored(sorted_[i].at())), SlotCount(sorted_[i]));
    }
  }
  // Calls `visit` with every item in list order, duplicates included.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    ForEachDistinct([&visit](std::string_view item, std::uint64_t count) {
      for (; count > 0; --count) visit(item);
    });
  }

  // Calls `write` with the items in list order (each as often as `copies` says), each followed by
  // `separator`, gathered into pieces of about a megabyte, so that writers make one call per
  // piece rather than per item. Stops giving pieces once `write` returns false; returns whether
  // every piece was taken.
  template <typename Write>
  bool WritePieces(std::string_view separator, Write&& write, Copies copies = Copies::kEach) const {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::string piece(kPiece, '\0');
    std::size_t used = 0;
    bool taken = true;
    ForEachDistinct([&](std::string_view item, std::uint64_t count) {
      const std::size_t line = item.size() + separator.size();
      if (!taken || line == 0) return;
      // A distinct item is written once and then copied as often as it was found, doubling.
      for (std::uint64_t left = copies == Copies::kOnce ? 1 : count; left > 0;) {
        if (used > 0 && used + line > kPiece) {
          taken = write(std::string_view(piece.data(), used));
          used = 0;
          if (!taken) return;
        }
        const std::uint64_t fit =
            std::max<std::size_t>((kPiece - std::min(used, kPiece)) / line, 1);
        const auto times = static_cast<std::size_t>(std::min(left, fit));
        if (piece.size() < used + times * line) piece.resize(used + times * line);
        char* first = piece.data() + used;
        std::memcpy(first, item.data(), item.size());
        std::memcpy(first + item.size(), separator.data(), separator.size());
        for (std::size_t done = 1; done < times;) {
          const std::size_t more = std::min(done, times - done);
          std::memcpy(first + done * line, first, more * line);
          done += more;
        }
        used += times * line;
        left -= times;
      }
    });
    return taken && (used == 0 || write(std::string_view(piece.data(), used)));
  }

  // Writes the result file: every item in list order followed by CR LF, nothing else (an empty
  // list gives an empty file), by SaveFile (see file_save.h for how the old file is kept safe and
  // what is thrown, and for the outcome a saved file still has). With Copies::kOnce each distinct
  // item once. The list is never changed by a save.
  SaveOutcome SaveToFile(const std::string& fileName, Copies copies = Copies::kEach) const;

 private:
  // One distinct item while items arrive, in order of arrival, in fixed blocks.
  struct Record {
    std::uint64_t at;     // block << 32 | offset in arena_: the item's length, then its bytes
    std::uint32_t hash;   // kept for the lookup table, which is rebuilt from the records
    std::uint32_t count;  // how many times it was added; kCountElsewhere: see bigCounts_
  };
  // One distinct item of the sorted list, in list order; twelve bytes. While sorting, the same
  // place holds a sort key: eight bytes of the item folded, and where the item came from.
  // Made without a value, so that a new array of them takes no memory until it is written.
  struct Slot {
    std::uint32_t x, y, z;
    Slot() {}  // NOLINT: left unset on purpose
    Slot(std::uint32_t a, std::uint32_t b, std::uint32_t c) : x(a), y(b), z(c) {}
    std::uint64_t at() const { return std::uint64_t{x} << 32 | y; }
  };
  static constexpr std::uint32_t kCountElsewhere = 0xFFFFFFFFu;
  static constexpr std::size_t kNoBlock = ~std::size_t{0};
  static constexpr int kRecordShift = 10;  // 1024 records (16 KiB) a block
  static constexpr std::size_t kRecordMask = (std::size_t{1} << kRecordShift) - 1;
  static constexpr int kAppendShift = 14;  // 16384 appended items (128 KiB) a block
  static constexpr std::size_t kAppendMask = (std::size_t{1} << kAppendShift) - 1;
  static constexpr std::size_t kWalkAhead = 32;  // how far a walk fetches the items ahead

  // One part of the lookup table, picked by the top bits of the hash: the parts grow one at a
  // time, so growing never holds the whole table twice. Open addressing; a cell holds 1 + the
  // record's index, 0 when empty.
  struct Shard {
    std::vector<std::uint32_t> cells;
    std::size_t used = 0;
  };
  class Lookahead;  // the steps of AddMany's lookups (result_list.cpp)
  class Sorting;    // the steps of one sort (result_sort.cpp)

  // A mutex that copies as a fresh one, so that the list keeps its copy and move.
  struct Lock {
    std::mutex mutex;
    Lock() = default;
    Lock(const Lock&) {}
    Lock& operator=(const Lock&) { return *this; }
  };

  void Swap(ResultList& other) noexcept;
  void Add(std::string_view item, std::uint64_t times);
  void AddHashed(std::string_view item, std::uint64_t times, std::uint32_t hash);
  void AddCount(Record& record, std::uint64_t times);
  void Append(std::string_view item);
  void AppendMany(const std::string_view* items, std::size_t count);
  void WatchShare(std::size_t added, std::size_t fresh);
  void Splice(ResultList& other);
  std::size_t NewRecord(std::string_view item, std::uint64_t times, std::uint32_t hash);
  void Unsort(bool withTable);
  void BuildTable() const;
  void GrowShard(Shard& shard);
  char* ArenaRoom(std::size_t bytes, std::uint64_t& at);
  void LookUpAndAdd(const std::string_view* items, std::size_t count);
  void SortIfNeeded() const;
  void SortLocked() const;
  void DropArrivals() const;  // the records, appended items and sample, once sorted
  void MakeSums() const;
  std::uint64_t BigCount(std::uint64_t at) const;
  template <typename Visit>
  void ForEachHeld(Visit&& visit) const;

  Record& RecordAt(std::size_t i) const { return records_[i >> kRecordShift][i & kRecordMask]; }
  std::uint64_t& AppendedAt(std::size_t i) const {
    return appended_[i >> kAppendShift][i & kAppendMask];
  }
  std::uint64_t Count(const Record& record) const {
    return record.count != kCountElsewhere ? record.count : BigCount(record.at);
  }
  std::uint64_t SlotCount(const Slot& slot) const {
    return slot.z != kCountElsewhere ? slot.z : BigCount(slot.at());
  }
  // Where an item is stored: its length, then its bytes.
  const char* Stored(std::uint64_t at) const {
    return arena_[at >> 32].data() + (at & 0xFFFFFFFFu);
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
  std::string_view Text(const Record& record) const { return TextAt(Stored(record.at)); }

  // Storage. While items arrive: records_ (with the lookup table_, unless appending_) and, when
  // appending, appended_. Once sorted: sorted_ alone, every item once. What the sort changes is
  // mutable, as the readers sort when needed; they do it under lock_ (see SortIfNeeded).
  std::vector<std::vector<char>> arena_;  // item bytes; blocks fill one after the other
  std::size_t open_ = kNoBlock;           // the block being filled
  std::size_t openUsed_ = 0;              // its bytes in use
  std::size_t openBlocks_ = 0;            // blocks opened so far: the first ones are small
  mutable std::vector<std::vector<Record>> records_;
  mutable std::size_t recordCount_ = 0;
  mutable std::vector<Shard> table_;  // empty while appending, and once sorted
  mutable std::vector<std::vector<std::uint64_t>> appended_;  // where appended items are stored
  mutable std::size_t appendedCount_ = 0;
  mutable bool appending_ = false;
  // While the table is in use: adds and new records since the last look at their share. While
  // appending: a sample of the items held and appended, how many appended ones were sampled,
  // and how many of those were new to it.
  std::size_t watchedAdds_ = 0;
  std::size_t watchedNew_ = 0;
  mutable std::unordered_set<std::uint32_t> sample_;
  mutable std::size_t sampled_ = 0;
  mutable std::size_t sampledNew_ = 0;  // of those sampled, how many were new to the sample
  mutable std::vector<Slot> sorted_;
  mutable std::unordered_map<std::uint64_t, std::uint64_t> bigCounts_;  // by where items are
  std::uint64_t total_ = 0;
  bool countOnly_ = false;                   // see CountOnly
  mutable std::vector<std::uint64_t> sums_;  // sums_[b]: items before sorted_[b << kSumShift]
  static constexpr int kSumShift = 6;
  mutable Lock lock_;
  // Whether sorted_ and sums_ hold the whole list; read by the readers before they take the lock.
  mutable std::atomic<bool> sortedValid_{true};
};

// True when `a` comes before `b` in the list's order.
bool ListOrderLess(std::string_view a, std::string_view b);

}  // namespace quav
