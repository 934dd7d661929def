#include "engine/result_list.h"

// The list as items arrive: where they are kept, the lookup table, the adds, merges and
// splices. The sort and the result file are in result_sort.cpp.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "engine/internal/list_items.h"

namespace quav {

using namespace detail::list;

bool ListOrderLess(std::string_view a, std::string_view b) {
  return Compare(a, b, 0) < 0;
}

namespace {

// The lookup table has 1 << kShardBits parts; a part starts with kFirstCells cells and doubles
// when half full. Sixteen parts: growing one holds a sixteenth of the table twice, and the cells
// a run of lookups touches lie on fewer pages than with many small parts (which AddMany felt).
constexpr int kShardBits = 4;
constexpr std::size_t kFirstCells = 8;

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

// The lookups of one AddMany. Each waits on three fetches, one after the other: the table cell,
// the record it names, the item's bytes. Item k's are started in steps kAhead items apart, so that
// by the time it is added they have all arrived and the fetches of many items overlap. The steps
// only read, from the table as it is then; the add checks what they found (see Add).
class ResultList::Lookahead {
 public:
  static constexpr std::size_t kAhead = 8;

  Lookahead(ResultList& list, const std::string_view* items)
      : list_(list), items_(items), table_(list.table_.data()) {}

  [[gnu::always_inline]] void FetchCell(std::size_t k) {
    const std::uint32_t hash = Hash(items_[k]);
    hashes_[k % kRing] = hash;
    __builtin_prefetch(CellOf(hash, 0));
  }
  [[gnu::always_inline]] void FetchRecord(std::size_t k) {
    const std::uint32_t cell = *CellOf(hashes_[k % kRing], 0);
    Record* record = cell != 0 ? &list_.RecordAt(cell - 1) : nullptr;
    records_[k % kRing] = record;
    if (record != nullptr) __builtin_prefetch(record);
  }
  [[gnu::always_inline]] void FetchBytes(std::size_t k) {
    Record* record = records_[k % kRing];
    stored_[k % kRing] = nullptr;
    if (record == nullptr) return;
    const std::uint32_t hash = hashes_[k % kRing];
    if (record->hash == hash) {
      stored_[k % kRing] = list_.Stored(record->at);
      __builtin_prefetch(stored_[k % kRing]);
      return;
    }
    // Another item's record in the item's cell: try the next cell of the probe sequence.
    const std::uint32_t cell = *CellOf(hash, 1);
    record = cell != 0 ? &list_.RecordAt(cell - 1) : nullptr;
    records_[k % kRing] = record;
    if (record != nullptr) __builtin_prefetch(record);
  }
  // A record, once made, stays where it is until the list is sorted, and no item has two: so when
  // the record a cell named earlier holds the item, it is the item's record, whatever the adds
  // since then did to the table.
  [[gnu::always_inline]] void Add(std::size_t k) {
    const std::string_view item = items_[k];
    const std::uint32_t hash = hashes_[k % kRing];
    Record* record = records_[k % kRing];
    const char* at = stored_[k % kRing];
    if (at == nullptr && record != nullptr && record->hash == hash) at = list_.Stored(record->at);
    if (at != nullptr) {
      const std::string_view text = TextAt(at);
      if (text.size() == item.size() && SameBytes(text.data(), item.data(), item.size())) {
        if (record->count < kCountElsewhere - 1) {
          ++record->count;
        } else {
          list_.AddCount(*record, 1);
        }
        ++list_.total_;
        return;
      }
    }
    list_.AddHashed(item, 1, hash);
  }

 private:
  static constexpr std::size_t kRing = 32;  // more than 3 * kAhead, a power of two

  const std::uint32_t* CellOf(std::uint32_t hash, std::uint32_t step) const {
    const Shard& shard = table_[hash >> (32 - kShardBits)];
    return shard.cells.data() + ((hash + step) & (shard.cells.size() - 1));
  }

  ResultList& list_;
  const std::string_view* items_;
  const Shard* const table_;
  std::uint32_t hashes_[kRing];
  Record* records_[kRing];     // the record the item's cell named, or null
  const char* stored_[kRing];  // that record's item when its hash is the item's, or null
};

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
  LookUpAndAdd(items, count);
  WatchShare(count, recordCount_ - recordsBefore);
}

void ResultList::LookUpAndAdd(const std::string_view* items, std::size_t count) {
  constexpr std::size_t kAhead = Lookahead::kAhead;
  Lookahead steps(*this, items);
  // The first items and the last go through fewer steps; between them, all four at each item.
  const std::size_t lead = std::min(count, 3 * kAhead);
  for (std::size_t k = 0; k < lead; ++k) {
    steps.FetchCell(k);
    if (k >= kAhead) steps.FetchRecord(k - kAhead);
    if (k >= 2 * kAhead) steps.FetchBytes(k - 2 * kAhead);
  }
  for (std::size_t k = lead; k < count; ++k) {
    if (k + 16 < count) __builtin_prefetch(items[k + 16].data());  // for the hash
    steps.FetchCell(k);
    steps.FetchRecord(k - kAhead);
    steps.FetchBytes(k - 2 * kAhead);
    steps.Add(k - 3 * kAhead);
  }
  for (std::size_t k = std::max(count, lead); k < count + 3 * kAhead; ++k) {
    if (k >= kAhead && k - kAhead < count) steps.FetchRecord(k - kAhead);
    if (k >= 2 * kAhead && k - 2 * kAhead < count) steps.FetchBytes(k - 2 * kAhead);
    if (k >= 3 * kAhead) steps.Add(k - 3 * kAhead);
  }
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

}  // namespace quav
