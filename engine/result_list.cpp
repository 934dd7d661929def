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

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
constexpr int kShardBits = 4;
constexpr std::size_t kFirstCells = 8;

// Lists from this many distinct items on are sorted on two threads.
constexpr std::size_t kSortInParts = std::size_t{1} << 16;

// The share of new items is looked at every kWatchEvery adds. A list of kAppendFrom distinct
// items or more whose adds were three quarters new or more stops using the table: by then the
// table and its growing cost more than the copies it would save. Appending, the items whose hash
// is a multiple of kSampleEvery are sampled (every copy of such an item, so that repeats show),
// against a sample of the items held when it began; once fewer than half of the last
// kSampleEnough sampled were new to the list, it is sorted and
// counted and takes the table again, though not before it appended as many items as it held
// when it began to, so that sorting again and again costs at most as much as the final sort.
constexpr std::size_t kWatchEvery = std::size_t{1} << 14;
constexpr std::size_t kAppendFrom = std::size_t{1} << 17;
constexpr std::size_t kSampleEvery = 64;
constexpr std::size_t kSampleEnough = 4096;

// Arena blocks: the first ones small, so that a list of a few items (a thread's share of a short
// scan, say) stays small; then a megabyte each. An item longer than kOwnBlock gets a block
// of its own, so that no block wastes more than that at its end.
constexpr std::size_t kFirstBlock = 4096;
constexpr int kBlockShift = 20;
constexpr std::size_t kBlock = std::size_t{1} << kBlockShift;
constexpr std::size_t kOwnBlock = kBlock / 16;

// Indexes of records and appended items share 32 bits in the sort keys and the table's cells.
constexpr std::size_t kMostItems = 0xFFFFFFFEu;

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

// Hands the pages of freed blocks back to the system. The blocks of a list are small enough
// for the allocator to keep them among its own pages once it has given one back, and it returns
// such pages only from the end of its heap: without this, what a sort frees stays in the
// process's memory beside the sort keys, though nothing uses it.
void GiveBackFreed() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

ResultList::ResultList(const ResultList& other) {
  const std::lock_guard<std::mutex> hold(other.lock_.mutex);
  arena_ = other.arena_;
  open_ = other.open_;
  openUsed_ = other.openUsed_;
  openBlocks_ = other.openBlocks_;
  records_ = other.records_;
  recordCount_ = other.recordCount_;
  table_ = other.table_;
  appended_ = other.appended_;
  appendedCount_ = other.appendedCount_;
  appending_ = other.appending_;
  watchedAdds_ = other.watchedAdds_;
  watchedNew_ = other.watchedNew_;
  sample_ = other.sample_;
  sampled_ = other.sampled_;
  sampledNew_ = other.sampledNew_;
  sorted_ = other.sorted_;
  bigCounts_ = other.bigCounts_;
  total_ = other.total_;
  countOnly_ = other.countOnly_;
  sums_ = other.sums_;
  sortedValid_.store(other.sortedValid_.load());
}

ResultList& ResultList::operator=(const ResultList& other) {
  if (this != &other) {
    ResultList copy(other);
    Swap(copy);
  }
  return *this;
}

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
  appended_.swap(other.appended_);
  std::swap(appendedCount_, other.appendedCount_);
  std::swap(appending_, other.appending_);
  std::swap(watchedAdds_, other.watchedAdds_);
  std::swap(watchedNew_, other.watchedNew_);
  sample_.swap(other.sample_);
  std::swap(sampled_, other.sampled_);
  std::swap(sampledNew_, other.sampledNew_);
  sorted_.swap(other.sorted_);
  bigCounts_.swap(other.bigCounts_);
  std::swap(total_, other.total_);
  std::swap(countOnly_, other.countOnly_);
  sums_.swap(other.sums_);
  const bool sorted = sortedValid_.load();
  sortedValid_.store(other.sortedValid_.load());
  other.sortedValid_.store(sorted);
}

void ResultList::Clear() noexcept {
  ResultList gone = EmptyLike();
  Swap(gone);
}

std::size_t ResultList::MemoryBytes() const {
  const std::lock_guard<std::mutex> hold(lock_.mutex);
  std::size_t bytes = arena_.capacity() * sizeof(arena_[0]);
  for (const std::vector<char>& block : arena_) bytes += block.capacity();
  bytes += records_.capacity() * sizeof(records_[0]);
  bytes += records_.size() * (kRecordMask + 1) * sizeof(Record);
  bytes += appended_.capacity() * sizeof(appended_[0]);
  bytes += appended_.size() * (kAppendMask + 1) * sizeof(std::uint64_t);
  bytes += table_.capacity() * sizeof(Shard);
  for (const Shard& shard : table_) bytes += shard.cells.capacity() * sizeof(std::uint32_t);
  bytes += sorted_.capacity() * sizeof(Slot);
  bytes += sums_.capacity() * sizeof(std::uint64_t);
  // A node holds the value and a link; the buckets are one pointer each.
  if (!sample_.empty()) {
    bytes += sample_.size() * 2 * sizeof(void*) + sample_.bucket_count() * sizeof(void*);
  }
  if (bigCounts_.empty()) return bytes;
  return bytes + bigCounts_.size() * (sizeof(void*) + 2 * sizeof(std::uint64_t)) +
         bigCounts_.bucket_count() * sizeof(void*);
}

template <typename Visit>
void ResultList::ForEachHeld(Visit&& visit) const {
  const std::lock_guard<std::mutex> hold(lock_.mutex);
  for (const Slot& slot : sorted_) visit(TextAt(Stored(slot.at())), SlotCount(slot));
  for (std::size_t i = 0; i < recordCount_; ++i) {
    const Record& record = RecordAt(i);
    visit(Text(record), Count(record));
  }
  for (std::size_t i = 0; i < appendedCount_; ++i) visit(TextAt(Stored(AppendedAt(i))), 1);
}

std::size_t ResultList::distinctCount() const {
  {
    // A list that looks its items up knows them without a sort.
    const std::lock_guard<std::mutex> hold(lock_.mutex);
    if (appendedCount_ == 0 && !appending_) return sorted_.size() + recordCount_;
  }
  SortIfNeeded();
  return sorted_.size();
}

ResultList ResultList::Unique() const {
  ResultList unique;
  ForEachDistinct([&unique](std::string_view item, std::uint64_t) { unique.Add(item); });
  return unique;
}

void ResultList::Merge(const ResultList& other) {
  if (countOnly_) {
    total_ += other.total_;
    return;
  }
  if (&other == this) {
    // Every count doubles; the items are read from a copy, as adding moves them here.
    Merge(ResultList(other));
    return;
  }
  other.ForEachHeld([this](std::string_view item, std::uint64_t count) { Add(item, count); });
}

void ResultList::Merge(ResultList&& other) {
  if (&other == this || countOnly_) {
    Merge(static_cast<const ResultList&>(other));
    if (&other != this) other = other.EmptyLike();
    return;
  }
  if (total_ == 0) {
    *this = std::move(other);
    return;
  }
  if (appending_ || other.appending_) {
    Splice(other);
  } else {
    Merge(static_cast<const ResultList&>(other));
  }
  other.Clear();
}

void ResultList::Splice(ResultList& other) {
  // Both lists are brought to what they hold while items arrive; neither needs its table, as the
  // result appends.
  if (recordCount_ + appendedCount_ == 0 && !sorted_.empty()) Unsort(false);
  if (other.recordCount_ + other.appendedCount_ == 0 && !other.sorted_.empty()) other.Unsort(false);
  if (recordCount_ + appendedCount_ + other.recordCount_ + other.appendedCount_ > kMostItems) {
    throw std::bad_alloc();
  }
  // Everything that allocates comes first; then the storage changes hands without a failure.
  // `other`'s item bytes move with their blocks, so where they are stored is counted on from
  // this list's last block.
  const std::uint64_t shift = static_cast<std::uint64_t>(arena_.size()) << 32;
  arena_.reserve(arena_.size() + other.arena_.size());
  const auto blocksFor = [](std::size_t count, int blockShift) {
    return (count + (std::size_t{1} << blockShift) - 1) >> blockShift;
  };
  std::vector<std::vector<Record>> moreRecords(
      blocksFor(recordCount_ + other.recordCount_, kRecordShift) -
      std::min(records_.size(), blocksFor(recordCount_ + other.recordCount_, kRecordShift)));
  for (auto& block : moreRecords) block.resize(kRecordMask + 1);
  records_.reserve(records_.size() + moreRecords.size());
  const std::size_t appendedTotal = appendedCount_ + other.appendedCount_;
  std::vector<std::vector<std::uint64_t>> moreAppended(
      blocksFor(appendedTotal, kAppendShift) -
      std::min(appended_.size(), blocksFor(appendedTotal, kAppendShift)));
  for (auto& block : moreAppended) block.resize(kAppendMask + 1);
  appended_.reserve(appended_.size() + moreAppended.size());
  std::unordered_map<std::uint64_t, std::uint64_t> bigCounts;
  if (!other.bigCounts_.empty()) {
    bigCounts = bigCounts_;
    for (const auto& [at, count] : other.bigCounts_) bigCounts.emplace(at + shift, count);
  }

  for (auto& block : other.arena_) arena_.push_back(std::move(block));
  for (auto& block : moreRecords) records_.push_back(std::move(block));
  for (auto& block : moreAppended) appended_.push_back(std::move(block));
  for (std::size_t i = 0; i < other.recordCount_; ++i) {
    Record record = other.RecordAt(i);
    record.at += shift;
    RecordAt(recordCount_++) = record;
  }
  for (std::size_t i = 0; i < other.appendedCount_; ++i) {
    AppendedAt(appendedCount_++) = other.AppendedAt(i) + shift;
  }
  if (!other.bigCounts_.empty()) bigCounts_.swap(bigCounts);
  total_ += other.total_;
  std::vector<Shard>().swap(table_);
  appending_ = true;
  sortedValid_.store(false);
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

void ResultList::BuildTable() const {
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

void ResultList::Unsort(bool withTable) {
  // Back from the sorted list to records, for adding again: the records take the sorted order,
  // which the next sort finds almost done.
  const std::size_t count = sorted_.size();
  std::vector<std::vector<Record>> records((count + kRecordMask) >> kRecordShift);
  for (auto& block : records) block.resize(kRecordMask + 1);
  for (std::size_t i = 0; i < count; ++i) {
    const Slot& slot = sorted_[i];
    records[i >> kRecordShift][i & kRecordMask] =
        Record{slot.at(), Hash(TextAt(Stored(slot.at()))), slot.z};
  }
  records_.swap(records);
  recordCount_ = count;
  if (withTable) {
    try {
      BuildTable();
    } catch (...) {
      records_.swap(records);
      recordCount_ = 0;
      throw;
    }
  }
  std::vector<Slot>().swap(sorted_);
  std::vector<std::uint64_t>().swap(sums_);
  appending_ = false;
  sortedValid_.store(false);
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

void ResultList::Append(std::string_view item) {
  if (recordCount_ + appendedCount_ >= kMostItems) throw std::bad_alloc();
  if (appendedCount_ == appended_.size() << kAppendShift) appended_.emplace_back(kAppendMask + 1);
  // Sampled by the hash, so that every copy of a sampled item is sampled too.
  if (const std::uint32_t hash = Hash(item); hash % kSampleEvery == 0) {
    if (sample_.insert(hash).second) ++sampledNew_;
    ++sampled_;
  }
  std::uint64_t at = 0;
  char* bytes = ArenaRoom(LengthBytes(item.size()) + item.size(), at);
  std::memcpy(PutLength(bytes, item.size()), item.data(), item.size());
  AppendedAt(appendedCount_++) = at;
  ++total_;
}

void ResultList::AppendMany(const std::string_view* items, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) Append(items[k]);
  if (sampled_ < kSampleEnough) return;
  // The share is that of the adds since the last look, so that repeats show once they come to
  // dominate, however many new items came before.
  const bool mostlyRepeats = sampledNew_ * 2 < sampled_;
  sampled_ = 0;
  sampledNew_ = 0;
  if (mostlyRepeats && appendedCount_ >= recordCount_) {
    // Repeats have come to dominate: counting them now gives their bytes back. Without the
    // memory for it, the list goes on appending.
    try {
      SortLocked();
      Unsort(true);
    } catch (const std::bad_alloc&) {
    }
    watchedAdds_ = 0;
    watchedNew_ = 0;
  }
}

void ResultList::WatchShare(std::size_t added, std::size_t fresh) {
  watchedAdds_ += added;
  watchedNew_ += fresh;
  if (watchedAdds_ < kWatchEvery) return;
  const bool mostlyNew = watchedNew_ * 4 >= watchedAdds_ * 3;
  watchedAdds_ = 0;
  watchedNew_ = 0;
  if (!mostlyNew || recordCount_ < kAppendFrom) return;
  std::vector<Shard>().swap(table_);
  appending_ = true;
  sample_.clear();
  sampled_ = 0;
  sampledNew_ = 0;
  // The sample starts with the items held: an appended copy of one of them is a repeat too.
  // Without the memory for it, the sample starts empty and sees the repeats among the appended
  // items alone.
  try {
    for (std::size_t i = 0; i < recordCount_; ++i) {
      if (const std::uint32_t hash = RecordAt(i).hash; hash % kSampleEvery == 0) {
        sample_.insert(hash);
      }
    }
  } catch (const std::bad_alloc&) {
    sample_.clear();
  }
}

void ResultList::AddMany(const std::string_view* items, std::size_t count) {
  if (countOnly_) {
    total_ += count;
    return;
  }
  if (count == 0) return;
  if (recordCount_ + appendedCount_ == 0 && !sorted_.empty()) Unsort(true);
  sortedValid_.store(false);
  if (appending_) {
    AppendMany(items, count);
    return;
  }
  if (table_.empty()) BuildTable();
  const std::size_t recordsBefore = recordCount_;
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
      stored[k % kRing] = Stored(record->at);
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
    if (at == nullptr && record != nullptr && record->hash == hash) at = Stored(record->at);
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
  WatchShare(count, recordCount_ - recordsBefore);
}

void ResultList::Add(std::string_view item, std::uint64_t times) {
  if (countOnly_) {
    total_ += times;
    return;
  }
  // Whatever can throw comes first; the list changes only once nothing can fail any more.
  if (recordCount_ + appendedCount_ == 0 && !sorted_.empty()) Unsort(true);
  sortedValid_.store(false);
  if (appending_) {
    if (times == 1) {
      AppendMany(&item, 1);
    } else {
      NewRecord(item, times, Hash(item));
    }
    return;
  }
  if (table_.empty()) BuildTable();
  const std::size_t recordsBefore = recordCount_;
  AddHashed(item, times, Hash(item));
  WatchShare(1, recordCount_ - recordsBefore);
}

std::size_t ResultList::NewRecord(std::string_view item, std::uint64_t times, std::uint32_t hash) {
  if (recordCount_ + appendedCount_ >= kMostItems) throw std::bad_alloc();  // cells: 1 + index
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
  total_ += times;
  return recordCount_++;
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
      return;
    }
  }
  if (recordCount_ + appendedCount_ >= kMostItems) throw std::bad_alloc();
  if ((shard.used + 1) * 2 > shard.cells.size()) {
    GrowShard(shard);
    mask = shard.cells.size() - 1;
    for (s = hash & mask; shard.cells[s] != 0;) s = (s + 1) & mask;
  }
  const std::size_t index = NewRecord(item, times, hash);
  shard.cells[s] = static_cast<std::uint32_t>(index + 1);
  ++shard.used;
}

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

void ResultList::SortLocked() const {
  const std::size_t n = recordCount_ + appendedCount_;
  if (n == 0) return;  // sorted already
  // The table points at records that are about to go, so it goes first; that also keeps it from
  // sharing the peak with the sort keys. Adding again builds it anew.
  std::vector<Shard>().swap(table_);
  // Twelve bytes an item: eight bytes of it folded, and which item it is: its index among the
  // records, or, past them, where an appended item is stored. Blocks hold at most a megabyte
  // (or one long item, at their start), so while the blocks' megabytes and the records fit in
  // 32 bits, so does the place; the list of where the appended items are is then given back as
  // the keys are made, and is not held through the sort beside them. A larger arena names the
  // appended items by their index, and keeps that list to the end of the sort. So does a list
  // of four billion items or more, whose counts may need room elsewhere as they are added up:
  // were there none, the list must still be whole.
  const std::size_t records = recordCount_;
  const bool byPlace = appendedCount_ > 0 && total_ < kCountElsewhere &&
                       (static_cast<std::uint64_t>(arena_.size()) << kBlockShift) <=
                           kMostItems - static_cast<std::uint64_t>(records);
  const auto storedOf = [this, records, byPlace](std::uint32_t z) -> std::uint64_t {
    if (z < records) return RecordAt(z).at;
    if (!byPlace) return AppendedAt(z - records);
    const std::uint32_t place = z - static_cast<std::uint32_t>(records);
    return std::uint64_t{place >> kBlockShift} << 32 | (place & (kBlock - 1));
  };
  // The keys' pages are taken as they are written, while those of the list of where the
  // appended items are go back, a few megabytes at a time.
  std::vector<Slot> keys(n);
  constexpr std::size_t kGiveBackEvery = 64;  // blocks of that list: 8 MiB
  if (byPlace) GiveBackFreed();               // what merging the lists of the threads left
  const auto setKey = [this, &storedOf](Slot& k, std::size_t offset) {
    const std::string_view item = TextAt(Stored(storedOf(k.z)));
    const std::uint64_t key = FoldedKey(item.substr(std::min(offset, item.size())));
    k.x = static_cast<std::uint32_t>(key >> 32);
    k.y = static_cast<std::uint32_t>(key);
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t z = static_cast<std::uint32_t>(i);
    if (byPlace && i >= records) {
      const std::size_t a = i - records;
      const std::uint64_t at = AppendedAt(a);
      z = static_cast<std::uint32_t>(records + ((at >> 32) << kBlockShift | (at & 0xFFFFFFFFu)));
      if ((a & kAppendMask) == kAppendMask || a + 1 == appendedCount_) {
        std::vector<std::uint64_t>().swap(appended_[a >> kAppendShift]);
        if ((a >> kAppendShift) % kGiveBackEvery == kGiveBackEvery - 1) GiveBackFreed();
      }
    }
    keys[i].z = z;
    setKey(keys[i], 0);
  }
  if (byPlace) GiveBackFreed();
  const auto byKey = [](const Slot& a, const Slot& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  };
  const auto sameKey = [](const Slot& a, const Slot& b) { return a.x == b.x && a.y == b.y; };
  const auto textOf = [this, &storedOf](const Slot& k) { return TextAt(Stored(storedOf(k.z))); };
  // Items compared whole, the first `from` bytes known equal after folding.
  const auto byItemFrom = [&textOf](std::size_t from) {
    return [&textOf, from](const Slot& a, const Slot& b) {
      return Compare(textOf(a), textOf(b), from) < 0;
    };
  };
  // Sorts by the folded bytes eight at a time: by the first eight, then each run of equal keys
  // by the next eight, and so on. Mail addresses share long beginnings ("anna.rossi@..."), and
  // comparing those through the items, scattered in memory, cost most of the sort. A run whose
  // items end within the eight bytes (they then differ only in case, or are equal) or that is
  // still equal after 64 bytes is sorted by comparing the items past the bytes known equal, so
  // the depth stays small. The keys of a run are put back as they were.
  const auto sortFrom = [&](const auto& self, Slot* first, Slot* last, std::size_t offset) -> void {
    std::sort(first, last, byKey);
    for (Slot* a = first; a != last;) {
      Slot* b = a + 1;
      while (b != last && sameKey(*a, *b)) ++b;
      if (b - a > 1) {
        // Copies of one item (appended again and again) are in order as they stand; most runs
        // of a list with many repeats are such, and would otherwise be sorted eight bytes at a
        // time through the items, for nothing.
        const std::string_view one = textOf(*a);
        bool ends = one.size() <= offset + 8;
        bool copies = true;
        for (const Slot* k = a + 1; k != b; ++k) {
          const std::string_view text = textOf(*k);
          ends = ends || text.size() <= offset + 8;
          copies = copies && text == one;
        }
        if (copies) {
          // nothing to do
        } else if (ends || offset + 8 >= 64) {
          std::sort(a, b, byItemFrom(offset + 8));
        } else {
          for (Slot* k = a; k != b; ++k) setKey(*k, offset + 8);
          self(self, a, b, offset + 8);
          for (Slot* k = a; k != b; ++k) setKey(*k, offset);
        }
      }
      a = b;
    }
  };
  const auto sortRange = [&](Slot* first, Slot* last) { sortFrom(sortFrom, first, last, 0); };
  // A long list is cut in two at a key near the middle, each part sorted on a thread of its
  // own: the sort comes between the scan and the result, with the other cores idle. Every item
  // of the first part comes before every item of the second, so the parts need no merging, and
  // no memory beyond the keys. Without a second thread, in one go.
  Slot* const begin = keys.data();
  Slot* const end = begin + n;
  bool parted = false;
  if (n >= kSortInParts) {
    Slot sample[255];
    for (std::size_t i = 0; i < std::size(sample); ++i) sample[i] = begin[i * (n / 255)];
    std::nth_element(sample, sample + 127, std::end(sample), byKey);
    const Slot pivot = sample[127];
    Slot* const middle = std::partition(begin, end, [&](const Slot& k) { return byKey(k, pivot); });
    try {
      std::thread second([&] { sortRange(middle, end); });
      sortRange(begin, middle);
      second.join();
      parted = true;
    } catch (const std::system_error&) {
    }
  }
  if (!parted) sortRange(begin, end);

  // The keys become the sorted list in place: each names where its item is stored and how often
  // it came. Items appended more than once stand side by side now, and are counted as one. The
  // records are read in a scattered order, so each is fetched some keys ahead.
  const bool mayRepeat = appendedCount_ > 0 || appending_;
  std::size_t kept = 0;
  Slot last(0, 0, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kWalkAhead < n) {
      const std::uint32_t ahead = keys[i + kWalkAhead].z;
      if (ahead < records) {
        __builtin_prefetch(&RecordAt(ahead));
      } else if (!byPlace) {
        __builtin_prefetch(&AppendedAt(ahead - records));
      }
    }
    const Slot key = keys[i];
    const std::uint64_t at = storedOf(key.z);
    const std::uint64_t count = key.z < records ? Count(RecordAt(key.z)) : 1;
    if (mayRepeat && kept > 0 && sameKey(key, last) &&
        TextAt(Stored(at)) == TextAt(Stored(keys[kept - 1].at()))) {
      Slot& same = keys[kept - 1];
      const std::uint64_t sum = SlotCount(same) + count;
      if (count >= kCountElsewhere) bigCounts_.erase(at);
      if (sum < kCountElsewhere) {
        same.z = static_cast<std::uint32_t>(sum);
      } else {
        bigCounts_[same.at()] = sum;
        same.z = kCountElsewhere;
      }
    } else {
      keys[kept++] =
          Slot(static_cast<std::uint32_t>(at >> 32), static_cast<std::uint32_t>(at),
               count >= kCountElsewhere ? kCountElsewhere : static_cast<std::uint32_t>(count));
    }
    last = key;
  }
  keys.resize(kept);
  if (kept < n - n / 8) {
    try {
      keys.shrink_to_fit();
    } catch (const std::bad_alloc&) {
    }
  }
  sorted_.swap(keys);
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
