#include "engine/result_list.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/file_save.h"

namespace quav {
namespace {

constexpr std::array<unsigned char, 256> MakeFoldTable() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return table;
}
constexpr std::array<unsigned char, 256> kFold = MakeFoldTable();

// Items never hold a NUL, so padding short items with zeros sorts a prefix first.
std::uint64_t FoldedKey(std::string_view item) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    key <<= 8;
    if (i < item.size()) key |= kFold[static_cast<unsigned char>(item[i])];
  }
  return key;
}

std::uint64_t Load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

std::uint32_t Load32(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

// The high and low halves of the full product, folded: the mixing step of the hash.
__extension__ typedef unsigned __int128 Wide;
std::uint64_t Fold(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

constexpr std::uint64_t kSeed[] = {0xA0761D6478BD642Full, 0xE7037ED1A0B428DBull,
                                   0x8EBC6AF09C88C6E3ull, 0x589965CC75374CC3ull};

// Four words that hold every byte of an item of 8 to 32 bytes, overlapping where it is shorter
// than 32: the first and last eight, and the eight after the first and before the last (the first
// and last again up to 16 bytes). Reading them costs no branch on the length, which varies from
// item to item and would be mispredicted about every time a loop ran over it.
struct Words {
  std::uint64_t w[4];
};
Words MiddleWords(const char* p, std::size_t size) {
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
bool SameBytes(const char* a, const char* b, std::size_t size) {
  if (size >= 8 && size <= 32) {
    const Words x = MiddleWords(a, size);
    const Words y = MiddleWords(b, size);
    return ((x.w[0] ^ y.w[0]) | (x.w[1] ^ y.w[1]) | (x.w[2] ^ y.w[2]) | (x.w[3] ^ y.w[3])) == 0;
  }
  return std::memcmp(a, b, size) == 0;
}

// Three-way comparison in list order, starting at byte `from` (the bytes before are known equal
// after folding).
int Compare(std::string_view a, std::string_view b, std::size_t from) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = from; i < common; ++i) {
    const unsigned char x = kFold[static_cast<unsigned char>(a[i])];
    const unsigned char y = kFold[static_cast<unsigned char>(b[i])];
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

bool ListOrderLess(std::string_view a, std::string_view b) {
  return Compare(a, b, 0) < 0;
}

namespace {

// The lookup table has 1 << kShardBits parts; a part starts with kFirstCells cells and doubles
// when half full. Sixteen parts: growing one holds a sixteenth of the table twice, and the cells
// a run of lookups touches lie on fewer pages than with many small parts (which AddMany felt).
// Lists from this many distinct items on are sorted on two threads.
constexpr std::size_t kSortInHalves = std::size_t{1} << 16;

constexpr int kShardBits = 4;
constexpr std::size_t kFirstCells = 8;

// Arena blocks: the first ones small, so that a list of a few items (a thread's share of a short
// scan, say) stays small; then a megabyte each. An item longer than kOwnBlock gets a block
// of its own, so that no block wastes more than that at its end.
constexpr std::size_t kFirstBlock = 4096;
constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr std::size_t kOwnBlock = kBlock / 16;

std::size_t LengthBytes(std::size_t length) {
  std::size_t bytes = 1;
  for (; length >= 0x80; length >>= 7) ++bytes;
  return bytes;
}

char* PutLength(char* p, std::size_t length) {
  for (; length >= 0x80; length >>= 7) *p++ = static_cast<char>(0x80 | (length & 0x7F));
  *p++ = static_cast<char>(length);
  return p;
}

}  // namespace

ResultList& ResultList::operator=(ResultList&& other) noexcept {
  if (this != &other) {
    Clear();
    Swap(other);
  }
  return *this;
}

void ResultList::Swap(ResultList& other) noexcept {
  arena_.swap(other.arena_);
  std::swap(open_, other.open_);
  std::swap(openUsed_, other.openUsed_);
  std::swap(openBlocks_, other.openBlocks_);
  records_.swap(other.records_);
  std::swap(recordCount_, other.recordCount_);
  table_.swap(other.table_);
  bigCounts_.swap(other.bigCounts_);
  std::swap(total_, other.total_);
  std::swap(sortedRecords_, other.sortedRecords_);
  sums_.swap(other.sums_);
  std::swap(sumsValid_, other.sumsValid_);
}

void ResultList::Clear() noexcept {
  ResultList gone;
  Swap(gone);
}

std::size_t ResultList::MemoryBytes() const {
  std::size_t bytes = arena_.capacity() * sizeof(arena_[0]);
  for (const std::vector<char>& block : arena_) bytes += block.capacity();
  bytes += records_.capacity() * sizeof(records_[0]);
  bytes += records_.size() * (kRecordMask + 1) * sizeof(Record);
  bytes += table_.capacity() * sizeof(Shard);
  for (const Shard& shard : table_) bytes += shard.cells.capacity() * sizeof(std::uint32_t);
  bytes += sums_.capacity() * sizeof(std::uint64_t);
  // A node holds the pair and a link; the buckets are one pointer each.
  if (bigCounts_.empty()) return bytes;
  return bytes + bigCounts_.size() * (sizeof(void*) + 2 * sizeof(std::uint64_t)) +
         bigCounts_.bucket_count() * sizeof(void*);
}

ResultList ResultList::Unique() const {
  ResultList unique;
  for (std::size_t i = 0; i < recordCount_; ++i) unique.Add(Text(RecordAt(i)));
  return unique;
}

void ResultList::Merge(const ResultList& other) {
  // Merging a list into itself adds no record, so nothing read here moves.
  const std::size_t count = other.recordCount_;
  for (std::size_t i = 0; i < count; ++i) {
    const Record& record = other.RecordAt(i);
    Add(other.Text(record), other.Count(record));
  }
}

void ResultList::Merge(ResultList&& other) {
  if (&other == this) {
    Merge(static_cast<const ResultList&>(other));
    return;
  }
  if (recordCount_ == 0) {
    *this = std::move(other);
    return;
  }
  Merge(static_cast<const ResultList&>(other));
  other.Clear();
}

std::uint64_t ResultList::BigCount(std::uint64_t at) const {
  return bigCounts_.find(at)->second;
}

void ResultList::AddCount(Record& record, std::uint64_t times) {
  if (record.count != kCountElsewhere && times < kCountElsewhere - record.count) {
    record.count += static_cast<std::uint32_t>(times);
    return;
  }
  // Counts of four billion and more are rare enough to live aside, keyed by where the item's
  // bytes are, which sorting does not change.
  const std::uint64_t sum = Count(record) + times;
  bigCounts_[record.at] = sum;
  record.count = kCountElsewhere;
}

void ResultList::GrowShard(Shard& shard) {
  std::vector<std::uint32_t> cells(shard.cells.empty() ? kFirstCells : shard.cells.size() * 2, 0);
  const std::size_t mask = cells.size() - 1;
  for (const std::uint32_t cell : shard.cells) {
    if (cell == 0) continue;
    std::size_t s = RecordAt(cell - 1).hash & mask;
    while (cells[s] != 0) s = (s + 1) & mask;
    cells[s] = cell;
  }
  shard.cells.swap(cells);
}

void ResultList::BuildTable() {
  std::vector<Shard> table(std::size_t{1} << kShardBits);
  for (std::size_t i = 0; i < recordCount_; ++i) {
    ++table[RecordAt(i).hash >> (32 - kShardBits)].used;
  }
  for (Shard& shard : table) {
    shard.cells.assign(std::bit_ceil(std::max(kFirstCells, shard.used * 2)), 0);
  }
  for (std::size_t i = 0; i < recordCount_; ++i) {
    const std::uint32_t hash = RecordAt(i).hash;
    std::vector<std::uint32_t>& cells = table[hash >> (32 - kShardBits)].cells;
    const std::size_t mask = cells.size() - 1;
    std::size_t s = hash & mask;
    while (cells[s] != 0) s = (s + 1) & mask;
    cells[s] = static_cast<std::uint32_t>(i + 1);
  }
  table_.swap(table);
}

char* ResultList::ArenaRoom(std::size_t bytes, std::uint64_t& at) {
  if (bytes > kOwnBlock) {
    arena_.push_back(std::vector<char>(bytes));
    at = static_cast<std::uint64_t>(arena_.size() - 1) << 32;
    return arena_.back().data();
  }
  if (open_ == kNoBlock || arena_[open_].size() - openUsed_ < bytes) {
    const std::size_t size =
        std::max(bytes, std::min(kBlock, kFirstBlock << std::min<std::size_t>(openBlocks_, 8)));
    arena_.push_back(std::vector<char>(size));
    open_ = arena_.size() - 1;
    openUsed_ = 0;
    ++openBlocks_;
  }
  at = static_cast<std::uint64_t>(open_) << 32 | openUsed_;
  char* room = arena_[open_].data() + openUsed_;
  openUsed_ += bytes;
  return room;
}

void ResultList::AddMany(const std::string_view* items, std::size_t count) {
  if (table_.empty()) BuildTable();
  // Each lookup waits on three fetches, one after the other: the table cell, the record it
  // names, the item's bytes. Item k's are started in steps kAhead items apart, so that by the
  // time it is added they have all arrived and the fetches of many items overlap. The steps
  // only read, from the table as it is then; the add checks what they found (see below).
  constexpr std::size_t kAhead = 8;
  constexpr std::size_t kRing = 32;  // more than 3 * kAhead, a power of two
  std::uint32_t hashes[kRing];
  Record* records[kRing];     // the record the item's cell named, or null
  const char* stored[kRing];  // that record's item when its hash is the item's, or null
  const Shard* const table = table_.data();
  const auto cellOf = [&](std::uint32_t hash, std::uint32_t step) {
    const Shard& shard = table[hash >> (32 - kShardBits)];
    return shard.cells.data() + ((hash + step) & (shard.cells.size() - 1));
  };
  const auto fetchCell = [&](std::size_t k) {
    const std::uint32_t hash = Hash(items[k]);
    hashes[k % kRing] = hash;
    __builtin_prefetch(cellOf(hash, 0));
  };
  const auto fetchRecord = [&](std::size_t k) {
    const std::uint32_t cell = *cellOf(hashes[k % kRing], 0);
    Record* record = cell != 0 ? &RecordAt(cell - 1) : nullptr;
    records[k % kRing] = record;
    if (record != nullptr) __builtin_prefetch(record);
  };
  const auto fetchBytes = [&](std::size_t k) {
    Record* record = records[k % kRing];
    stored[k % kRing] = nullptr;
    if (record == nullptr) return;
    const std::uint32_t hash = hashes[k % kRing];
    if (record->hash == hash) {
      stored[k % kRing] = Stored(*record);
      __builtin_prefetch(stored[k % kRing]);
      return;
    }
    // Another item's record in the item's cell: try the next cell of the probe sequence.
    const std::uint32_t cell = *cellOf(hash, 1);
    record = cell != 0 ? &RecordAt(cell - 1) : nullptr;
    records[k % kRing] = record;
    if (record != nullptr) __builtin_prefetch(record);
  };
  // A record, once made, stays where it is until the list is sorted, and no item has two: so
  // when the record a cell named earlier holds the item, it is the item's record, whatever the
  // adds since then did to the table.
  const auto add = [&](std::size_t k) {
    const std::string_view item = items[k];
    const std::uint32_t hash = hashes[k % kRing];
    Record* record = records[k % kRing];
    const char* at = stored[k % kRing];
    if (at == nullptr && record != nullptr && record->hash == hash) at = Stored(*record);
    if (at != nullptr) {
      const std::string_view text = TextAt(at);
      if (text.size() == item.size() && SameBytes(text.data(), item.data(), item.size())) {
        if (record->count < kCountElsewhere - 1) {
          ++record->count;
        } else {
          AddCount(*record, 1);
        }
        ++total_;
        return;
      }
    }
    AddHashed(item, 1, hash);
  };
  if (count != 0) sumsValid_ = false;
  // The first items and the last go through fewer steps; between them, all four at each item.
  const std::size_t lead = std::min(count, 3 * kAhead);
  for (std::size_t k = 0; k < lead; ++k) {
    fetchCell(k);
    if (k >= kAhead) fetchRecord(k - kAhead);
    if (k >= 2 * kAhead) fetchBytes(k - 2 * kAhead);
  }
  for (std::size_t k = lead; k < count; ++k) {
    if (k + 16 < count) __builtin_prefetch(items[k + 16].data());  // for the hash
    fetchCell(k);
    fetchRecord(k - kAhead);
    fetchBytes(k - 2 * kAhead);
    add(k - 3 * kAhead);
  }
  for (std::size_t k = std::max(count, lead); k < count + 3 * kAhead; ++k) {
    if (k >= kAhead && k - kAhead < count) fetchRecord(k - kAhead);
    if (k >= 2 * kAhead && k - 2 * kAhead < count) fetchBytes(k - 2 * kAhead);
    if (k >= 3 * kAhead) add(k - 3 * kAhead);
  }
}

void ResultList::Add(std::string_view item, std::uint64_t times) {
  // Whatever can throw comes first; the list changes only once nothing can fail any more.
  if (table_.empty()) BuildTable();
  AddHashed(item, times, Hash(item));
}

void ResultList::AddHashed(std::string_view item, std::uint64_t times, std::uint32_t hash) {
  Shard& shard = table_[hash >> (32 - kShardBits)];
  std::size_t mask = shard.cells.size() - 1;
  std::size_t s = hash & mask;
  for (; shard.cells[s] != 0; s = (s + 1) & mask) {
    Record& record = RecordAt(shard.cells[s] - 1);
    if (record.hash != hash) continue;
    const std::string_view text = Text(record);
    if (text.size() == item.size() && SameBytes(text.data(), item.data(), item.size())) {
      AddCount(record, times);
      total_ += times;
      sumsValid_ = false;
      return;
    }
  }
  if (recordCount_ >= kCountElsewhere - 1) throw std::bad_alloc();  // cells hold 1 + index
  if ((shard.used + 1) * 2 > shard.cells.size()) {
    GrowShard(shard);
    mask = shard.cells.size() - 1;
    for (s = hash & mask; shard.cells[s] != 0;) s = (s + 1) & mask;
  }
  if (recordCount_ == records_.size() << kRecordShift) records_.emplace_back(kRecordMask + 1);
  std::uint64_t at = 0;
  char* bytes = ArenaRoom(LengthBytes(item.size()) + item.size(), at);
  std::uint32_t count = static_cast<std::uint32_t>(times);
  if (times >= kCountElsewhere) {
    bigCounts_[at] = times;
    count = kCountElsewhere;
  }
  std::memcpy(PutLength(bytes, item.size()), item.data(), item.size());
  RecordAt(recordCount_) = Record{at, hash, count};
  shard.cells[s] = static_cast<std::uint32_t>(recordCount_ + 1);
  ++shard.used;
  ++recordCount_;
  total_ += times;
  sumsValid_ = false;
}

std::string_view ResultList::operator[](std::size_t index) const {
  SortIfNeeded();
  const auto next = std::upper_bound(sums_.begin(), sums_.end(), std::uint64_t{index});
  std::size_t i = static_cast<std::size_t>(next - sums_.begin() - 1) << kSumShift;
  std::uint64_t before = next[-1];
  for (;; ++i) {
    const Record& record = RecordAt(i);
    const std::uint64_t count = Count(record);
    if (index - before < count) return Text(record);
    before += count;
  }
}

void ResultList::SortIfNeeded() const {
  if (sortedRecords_ != recordCount_) SortRecords();
  if (sumsValid_) return;
  // Every 64th running total: a look-up finds its stretch by binary search and walks the rest.
  std::vector<std::uint64_t> sums((recordCount_ + (std::size_t{1} << kSumShift) - 1) >> kSumShift);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < recordCount_; ++i) {
    if ((i & ((std::size_t{1} << kSumShift) - 1)) == 0) sums[i >> kSumShift] = sum;
    sum += Count(RecordAt(i));
  }
  sums_.swap(sums);
  sumsValid_ = true;
}

void ResultList::SortRecords() const {
  // The records are about to move, so the table that points at them goes first; that also keeps
  // it from sharing the peak with the sort keys. Adding again builds it anew.
  std::vector<Shard>().swap(table_);
  // Twelve bytes a record: eight bytes of the item folded, and the record's index.
  struct SortKey {
    std::uint32_t high;
    std::uint32_t low;
    std::uint32_t index;
  };
  const auto setKey = [this](SortKey& k, std::size_t offset) {
    const std::string_view item = Text(RecordAt(k.index));
    const std::uint64_t key = FoldedKey(item.substr(std::min(offset, item.size())));
    k.high = static_cast<std::uint32_t>(key >> 32);
    k.low = static_cast<std::uint32_t>(key);
  };
  std::vector<SortKey> keys(recordCount_);
  for (std::size_t i = 0; i < recordCount_; ++i) {
    keys[i].index = static_cast<std::uint32_t>(i);
    setKey(keys[i], 0);
  }
  const auto byKey = [](const SortKey& x, const SortKey& y) {
    return x.high != y.high ? x.high < y.high : x.low < y.low;
  };
  const auto sameKey = [](const SortKey& x, const SortKey& y) {
    return x.high == y.high && x.low == y.low;
  };
  // Items compared whole, the first `from` bytes known equal after folding.
  const auto byItemFrom = [this](std::size_t from) {
    return [this, from](const SortKey& x, const SortKey& y) {
      return Compare(Text(RecordAt(x.index)), Text(RecordAt(y.index)), from) < 0;
    };
  };
  // Sorts by the folded bytes eight at a time: by the first eight, then each run of equal keys
  // by the next eight, and so on. Mail addresses share long beginnings ("anna.rossi@..."), and
  // comparing those through the items, scattered in memory, cost most of the sort. A run whose
  // items end within the eight bytes (they then differ only in case) or that is still equal
  // after 64 bytes is sorted by comparing the items past the bytes known equal, so the depth
  // stays small. The keys of a run are put back as they were, as the merge of two halves needs
  // them.
  const auto sortFrom = [&](const auto& self, SortKey* first, SortKey* last,
                            std::size_t offset) -> void {
    std::sort(first, last, byKey);
    for (SortKey* a = first; a != last;) {
      SortKey* b = a + 1;
      while (b != last && sameKey(*a, *b)) ++b;
      if (b - a > 1) {
        const bool ends = std::any_of(
            a, b, [&](const SortKey& k) { return Text(RecordAt(k.index)).size() <= offset + 8; });
        if (ends || offset + 8 >= 64) {
          std::sort(a, b, byItemFrom(offset + 8));
        } else {
          for (SortKey* k = a; k != b; ++k) setKey(*k, offset + 8);
          self(self, a, b, offset + 8);
          for (SortKey* k = a; k != b; ++k) setKey(*k, offset);
        }
      }
      a = b;
    }
  };
  const auto sortRange = [&](SortKey* first, SortKey* last) { sortFrom(sortFrom, first, last, 0); };
  const auto less = [&](const SortKey& x, const SortKey& y) {
    if (!sameKey(x, y)) return byKey(x, y);
    // Equal keys mean the first eight bytes (or all of a shorter item) are equal after folding.
    const std::string_view a = Text(RecordAt(x.index));
    const std::string_view b = Text(RecordAt(y.index));
    return Compare(a, b, std::min<std::size_t>(8, std::min(a.size(), b.size()))) < 0;
  };
  // A long list is sorted in two halves at once, which are then merged: the sort comes between
  // the scan and the result file, with the other cores idle. Without a second thread, in one go.
  SortKey* const begin = keys.data();
  SortKey* const end = begin + keys.size();
  SortKey* const middle = begin + keys.size() / 2;
  bool halves = false;
  if (keys.size() >= kSortInHalves) {
    try {
      std::thread second([&] { sortRange(middle, end); });
      sortRange(begin, middle);
      second.join();
      halves = true;
    } catch (const std::system_error&) {
    }
  }
  if (halves) {
    std::inplace_merge(begin, middle, end, less);
  } else {
    sortRange(begin, end);
  }
  // Put the records themselves in list order, one cycle of the permutation at a time, so that
  // reading the list walks them front to back. A key whose index is its own place is done.
  for (std::size_t start = 0; start < recordCount_; ++start) {
    if (keys[start].index == start) continue;
    const Record first = RecordAt(start);
    std::size_t to = start;
    for (;;) {
      const std::size_t from = keys[to].index;
      keys[to].index = static_cast<std::uint32_t>(to);
      if (from == start) break;
      RecordAt(to) = RecordAt(from);
      to = from;
    }
    RecordAt(to) = first;
  }
  sortedRecords_ = recordCount_;
  sumsValid_ = false;
}

void ResultList::SaveToFile(const std::string& fileName) const {
  SaveFile(fileName, [this](const ContentWriter& write) { return WritePieces("\r\n", write); });
}

}  // namespace quav
