#include "engine/result_list.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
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

// A quick hash of eight bytes at a time; the table compares the bytes anyway.
std::uint32_t Hash(std::string_view item) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ item.size();
  std::size_t i = 0;
  for (; i + 8 <= item.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, item.data() + i, 8);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  if (i < item.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, item.data() + i, item.size() - i);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
  }
  h ^= h >> 29;
  h *= 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>(h >> 32);
}

// Equality for short strings without a library call, eight bytes at a time.
inline bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  for (; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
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
// when half full.
constexpr int kShardBits = 8;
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
  constexpr std::size_t kGroup = 16;
  if (table_.empty()) BuildTable();
  std::uint32_t hashes[kGroup];
  for (std::size_t first = 0; first < count; first += kGroup) {
    const std::size_t n = std::min(kGroup, count - first);
    const std::string_view* group = items + first;
    // Three rounds of fetching ahead, each using what the round before brought in: the table
    // cell, the record it names, the item's bytes. Only hints: the adds below look up afresh.
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = Hash(group[i]);
      const Shard& shard = table_[hashes[i] >> (32 - kShardBits)];
      if (!shard.cells.empty()) {
        __builtin_prefetch(&shard.cells[hashes[i] & (shard.cells.size() - 1)]);
      }
    }
    std::uint32_t cells[kGroup];
    for (std::size_t i = 0; i < n; ++i) {
      const Shard& shard = table_[hashes[i] >> (32 - kShardBits)];
      cells[i] = shard.cells.empty() ? 0 : shard.cells[hashes[i] & (shard.cells.size() - 1)];
      if (cells[i] != 0) __builtin_prefetch(&RecordAt(cells[i] - 1));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (cells[i] == 0) continue;
      const Record& record = RecordAt(cells[i] - 1);
      if (record.hash == hashes[i]) {
        __builtin_prefetch(arena_[record.at >> 32].data() + (record.at & 0xFFFFFFFFu));
      }
    }
    for (std::size_t i = 0; i < n; ++i) AddHashed(group[i], 1, hashes[i]);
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
    if (record.hash == hash && SameBytes(Text(record), item)) {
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
  // Twelve bytes a record: the first eight bytes folded, and the record's index.
  struct SortKey {
    std::uint32_t high;
    std::uint32_t low;
    std::uint32_t index;
  };
  std::vector<SortKey> keys(recordCount_);
  for (std::size_t i = 0; i < recordCount_; ++i) {
    const std::uint64_t key = FoldedKey(Text(RecordAt(i)));
    keys[i] = SortKey{static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key),
                      static_cast<std::uint32_t>(i)};
  }
  std::sort(keys.begin(), keys.end(), [this](const SortKey& x, const SortKey& y) {
    if (x.high != y.high) return x.high < y.high;
    if (x.low != y.low) return x.low < y.low;
    // Equal keys mean the first eight bytes (or all of a shorter item) are equal after folding.
    const std::string_view a = Text(RecordAt(x.index));
    const std::string_view b = Text(RecordAt(y.index));
    return Compare(a, b, std::min<std::size_t>(8, std::min(a.size(), b.size()))) < 0;
  });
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
