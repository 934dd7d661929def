#include "engine/result_list.h"

// The list in order: the sort, the look-up by index, and the result file.
#include <algorithm>
#include <iterator>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/file_save.h"
#include "engine/internal/list_items.h"
#include "engine/parallel_parts.h"

namespace quav {

using namespace detail::list;

std::string_view ResultList::operator[](std::size_t index) const {
  SortIfNeeded();
  const auto next = std::upper_bound(sums_.begin(), sums_.end(), std::uint64_t{index});
  std::size_t i = static_cast<std::size_t>(next - sums_.begin() - 1) << kSumShift;
  std::uint64_t before = next[-1];
  for (;; ++i) {
    const Slot& slot = sorted_[i];
    const std::uint64_t count = SlotCount(slot);
    if (index - before < count) return TextAt(Stored(slot.at()));
    before += count;
  }
}

void ResultList::Sort() {
  const std::lock_guard<std::mutex> hold(lock_.mutex);
  if (sortedValid_.load()) return;
  SortLocked();
  MakeSums();
  sortedValid_.store(true);
}

void ResultList::SortIfNeeded() const {
  // Once sorted, readers only read; the flag is set after the sort's last write.
  if (sortedValid_.load(std::memory_order_acquire)) return;
  const std::lock_guard<std::mutex> hold(lock_.mutex);
  if (sortedValid_.load(std::memory_order_relaxed)) return;
  SortLocked();
  MakeSums();
  sortedValid_.store(true, std::memory_order_release);
}

void ResultList::MakeSums() const {
  // Every 64th running total: a look-up finds its stretch by binary search and walks the rest.
  std::vector<std::uint64_t> sums((sorted_.size() + (std::size_t{1} << kSumShift) - 1) >>
                                  kSumShift);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < sorted_.size(); ++i) {
    if ((i & ((std::size_t{1} << kSumShift) - 1)) == 0) sums[i >> kSumShift] = sum;
    sum += SlotCount(sorted_[i]);
  }
  sums_.swap(sums);
}

// One sort, in steps: the keys made from the records and appended items, the keys sorted, and the
// sorted keys made into the sorted list, the copies of an item counted as one.
//
// Twelve bytes an item: eight bytes of it folded, and which item it is: its index among the
// records, or, past them, where an appended item is stored. Blocks hold at most a megabyte (or
// one long item, at their start), so while the blocks' megabytes and the records fit in 32 bits,
// so does the place; the list of where the appended items are is then given back as the keys are
// made, and is not held through the sort beside them. A larger arena names the appended items by
// their index, and keeps that list to the end of the sort. So does a list of four billion items
// or more, whose counts may need room elsewhere as they are added up: were there none, the list
// must still be whole.
class ResultList::Sorting {
 public:
  explicit Sorting(const ResultList& list)
      : list_(list),
        records_(list.recordCount_),
        byPlace_(list.appendedCount_ > 0 && list.total_ < kCountElsewhere &&
                 (static_cast<std::uint64_t>(list.arena_.size()) << kBlockShift) <=
                     kMostItems - static_cast<std::uint64_t>(list.recordCount_)) {}

  void MakeKeys();
  void SortKeys();
  // The sorted list, which takes the keys' memory.
  std::vector<Slot> CountRepeats();

 private:
  std::uint64_t StoredOf(std::uint32_t z) const {
    if (z < records_) return list_.RecordAt(z).at;
    if (!byPlace_) return list_.AppendedAt(z - records_);
    const std::uint32_t place = z - static_cast<std::uint32_t>(records_);
    return std::uint64_t{place >> kBlockShift} << 32 | (place & (kBlock - 1));
  }
  std::string_view TextOf(const Slot& k) const { return TextAt(list_.Stored(StoredOf(k.z))); }
  void SetKey(Slot& k, std::size_t offset) const {
    const std::string_view item = TextOf(k);
    const std::uint64_t key = FoldedKey(item.substr(std::min(offset, item.size())));
    k.x = static_cast<std::uint32_t>(key >> 32);
    k.y = static_cast<std::uint32_t>(key);
  }
  static bool ByKey(const Slot& a, const Slot& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; }
  static bool SameKey(const Slot& a, const Slot& b) { return a.x == b.x && a.y == b.y; }
  void SortFrom(Slot* first, Slot* last, std::size_t offset) const;
  void SortRun(Slot* first, Slot* last, std::size_t offset) const;

  const ResultList& list_;
  const std::size_t records_;
  const bool byPlace_;
  std::vector<Slot> keys_;
};

void ResultList::Sorting::MakeKeys() {
  // The keys' pages are taken as they are written, while those of the list of where the appended
  // items are go back, a few megabytes at a time.
  const std::size_t n = records_ + list_.appendedCount_;
  keys_ = std::vector<Slot>(n);
  constexpr std::size_t kGiveBackEvery = 64;  // blocks of that list: 8 MiB
  if (byPlace_) GiveBackFreed();              // what merging the lists of the threads left
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t z = static_cast<std::uint32_t>(i);
    if (byPlace_ && i >= records_) {
      const std::size_t a = i - records_;
      const std::uint64_t at = list_.AppendedAt(a);
      z = static_cast<std::uint32_t>(records_ + ((at >> 32) << kBlockShift | (at & 0xFFFFFFFFu)));
      if ((a & kAppendMask) == kAppendMask || a + 1 == list_.appendedCount_) {
        std::vector<std::uint64_t>().swap(list_.appended_[a >> kAppendShift]);
        if ((a >> kAppendShift) % kGiveBackEvery == kGiveBackEvery - 1) GiveBackFreed();
      }
    }
    keys_[i].z = z;
    SetKey(keys_[i], 0);
  }
  if (byPlace_) GiveBackFreed();
}

// Sorts by the folded bytes eight at a time: by the first eight, then each run of equal keys by
// the next eight, and so on. Mail addresses share long beginnings ("anna.rossi@..."), and
// comparing those through the items, scattered in memory, cost most of the sort. A run whose items
// end within the eight bytes (they then differ only in case, or are equal) or that is still equal
// after 64 bytes is sorted by comparing the items past the bytes known equal, so the depth stays
// small. The keys of a run are put back as they were.
void ResultList::Sorting::SortFrom(Slot* first, Slot* last, std::size_t offset) const {
  std::sort(first, last, ByKey);
  for (Slot* a = first; a != last;) {
    Slot* b = a + 1;
    while (b != last && SameKey(*a, *b)) ++b;
    if (b - a > 1) SortRun(a, b, offset);
    a = b;
  }
}

// A run of keys equal at `offset`.
void ResultList::Sorting::SortRun(Slot* first, Slot* last, std::size_t offset) const {
  // Copies of one item (appended again and again) are in order as they stand; most runs of a list
  // with many repeats are such, and would otherwise be sorted eight bytes at a time through the
  // items, for nothing.
  const std::string_view one = TextOf(*first);
  bool ends = one.size() <= offset + 8;
  bool copies = true;
  for (const Slot* k = first + 1; k != last; ++k) {
    const std::string_view text = TextOf(*k);
    ends = ends || text.size() <= offset + 8;
    copies = copies && text == one;
  }
  if (copies) return;
  if (ends || offset + 8 >= 64) {
    // Items compared whole, the first `offset + 8` bytes known equal after folding.
    std::sort(first, last, [this, from = offset + 8](const Slot& a, const Slot& b) {
      return Compare(TextOf(a), TextOf(b), from) < 0;
    });
    return;
  }
  for (Slot* k = first; k != last; ++k) SetKey(*k, offset + 8);
  SortFrom(first, last, offset + 8);
  for (Slot* k = first; k != last; ++k) SetKey(*k, offset);
}

void ResultList::Sorting::SortKeys() {
  // A long list is cut in two at a key near the middle, each part sorted on a thread of its own:
  // the sort comes between the scan and the result, with the other cores idle. Every item of the
  // first part comes before every item of the second, so the parts need no merging, and no memory
  // beyond the keys. Without a second thread, in one go.
  const std::size_t n = keys_.size();
  Slot* const begin = keys_.data();
  Slot* const end = begin + n;
  if (n >= kSortInParts) {
    Slot sample[255];
    for (std::size_t i = 0; i < std::size(sample); ++i) sample[i] = begin[i * (n / 255)];
    std::nth_element(sample, sample + 127, std::end(sample), ByKey);
    const Slot pivot = sample[127];
    Slot* const middle = std::partition(begin, end, [&](const Slot& k) { return ByKey(k, pivot); });
    const auto part = [&](std::size_t k) {
      if (k == 0) {
        SortFrom(begin, middle, 0);
      } else {
        SortFrom(middle, end, 0);
      }
    };
    if (RunParts(2, part)) return;
  }
  SortFrom(begin, end, 0);
}

std::vector<ResultList::Slot> ResultList::Sorting::CountRepeats() {
  // The keys become the sorted list in place: each names where its item is stored and how often it
  // came. Items appended more than once stand side by side now, and are counted as one. The
  // records are read in a scattered order, so each is fetched some keys ahead.
  const std::size_t n = keys_.size();
  const bool mayRepeat = list_.appendedCount_ > 0 || list_.appending_;
  std::size_t kept = 0;
  Slot last(0, 0, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kWalkAhead < n) {
      const std::uint32_t ahead = keys_[i + kWalkAhead].z;
      if (ahead < records_) {
        __builtin_prefetch(&list_.RecordAt(ahead));
      } else if (!byPlace_) {
        __builtin_prefetch(&list_.AppendedAt(ahead - records_));
      }
    }
    const Slot key = keys_[i];
    const std::uint64_t at = StoredOf(key.z);
    const std::uint64_t count = key.z < records_ ? list_.Count(list_.RecordAt(key.z)) : 1;
    if (mayRepeat && kept > 0 && SameKey(key, last) &&
        TextAt(list_.Stored(at)) == TextAt(list_.Stored(keys_[kept - 1].at()))) {
      Slot& same = keys_[kept - 1];
      const std::uint64_t sum = list_.SlotCount(same) + count;
      if (count >= kCountElsewhere) list_.bigCounts_.erase(at);
      if (sum < kCountElsewhere) {
        same.z = static_cast<std::uint32_t>(sum);
      } else {
        list_.bigCounts_[same.at()] = sum;
        same.z = kCountElsewhere;
      }
    } else {
      keys_[kept++] =
          Slot(static_cast<std::uint32_t>(at >> 32), static_cast<std::uint32_t>(at),
               count >= kCountElsewhere ? kCountElsewhere : static_cast<std::uint32_t>(count));
    }
    last = key;
  }
  keys_.resize(kept);
  if (kept < n - n / 8) {
    try {
      keys_.shrink_to_fit();
    } catch (const std::bad_alloc&) {
    }
  }
  return std::move(keys_);
}

void ResultList::SortLocked() const {
  if (recordCount_ + appendedCount_ == 0) return;  // sorted already
  // The table points at records that are about to go, so it goes first; that also keeps it from
  // sharing the peak with the sort keys. Adding again builds it anew.
  std::vector<Shard>().swap(table_);
  Sorting sorting(*this);
  sorting.MakeKeys();
  sorting.SortKeys();
  std::vector<Slot> sorted = sorting.CountRepeats();
  sorted_.swap(sorted);
  DropArrivals();
}

void ResultList::DropArrivals() const {
  std::vector<std::vector<Record>>().swap(records_);
  recordCount_ = 0;
  std::vector<std::vector<std::uint64_t>>().swap(appended_);
  appendedCount_ = 0;
  appending_ = false;
  std::unordered_set<std::uint32_t>().swap(sample_);
  sampled_ = 0;
  sampledNew_ = 0;
}

SaveOutcome ResultList::SaveToFile(const std::string& fileName, Copies copies) const {
  return SaveFile(fileName, [this, copies](const ContentWriter& write) {
    return WritePieces("\r\n", write, copies);
  });
}

}  // namespace quav
