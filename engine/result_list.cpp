#include "engine/result_list.h"

#include <algorithm>
#include <array>
#include <cstring>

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

void ResultList::Clear() {
  std::vector<char>().swap(arena_);
  std::vector<Distinct>().swap(distinct_);
  std::vector<std::uint32_t>().swap(slots_);
  std::vector<std::uint32_t>().swap(order_);
  std::vector<std::uint64_t>().swap(ends_);
  total_ = 0;
  sorted_ = true;
}

void ResultList::Grow() {
  std::vector<std::uint32_t> slots(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t d = 0; d < distinct_.size(); ++d) {
    std::size_t s = distinct_[d].hash & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = static_cast<std::uint32_t>(d + 1);
  }
  slots_.swap(slots);
}

ResultList ResultList::Unique() const {
  ResultList unique;
  for (const Distinct& d : distinct_) unique.Add(Text(d));
  return unique;
}

void ResultList::Merge(const ResultList& other) {
  for (const Distinct& d : other.distinct_) Add(other.Text(d), d.count);
}

void ResultList::Add(std::string_view item, std::uint64_t times) {
  total_ += times;
  sorted_ = false;
  if ((distinct_.size() + 1) * 2 > slots_.size()) Grow();
  const std::uint32_t hash = Hash(item);
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = hash & mask;
  for (; slots_[s] != 0; s = (s + 1) & mask) {
    Distinct& d = distinct_[slots_[s] - 1];
    if (d.hash == hash && SameBytes(Text(d), item)) {
      d.count += times;
      return;
    }
  }
  slots_[s] = static_cast<std::uint32_t>(distinct_.size() + 1);
  distinct_.push_back(Distinct{FoldedKey(item), arena_.size(),
                               static_cast<std::uint32_t>(item.size()), hash, times});
  arena_.insert(arena_.end(), item.begin(), item.end());
}

std::string_view ResultList::operator[](std::size_t index) const {
  SortIfNeeded();
  const auto at = std::upper_bound(ends_.begin(), ends_.end(), static_cast<std::uint64_t>(index));
  return Text(distinct_[order_[static_cast<std::size_t>(at - ends_.begin())]]);
}

void ResultList::SortIfNeeded() const {
  if (sorted_) return;
  order_.resize(distinct_.size());
  for (std::size_t d = 0; d < order_.size(); ++d) order_[d] = static_cast<std::uint32_t>(d);
  std::sort(order_.begin(), order_.end(), [this](std::uint32_t x, std::uint32_t y) {
    const Distinct& a = distinct_[x];
    const Distinct& b = distinct_[y];
    if (a.key != b.key) return a.key < b.key;
    // Equal keys mean the first eight bytes (or all of a shorter item) are equal after folding.
    return Compare(Text(a), Text(b), std::min<std::size_t>(8, std::min(a.length, b.length))) < 0;
  });
  ends_.resize(order_.size());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    sum += distinct_[order_[i]].count;
    ends_[i] = sum;
  }
  sorted_ = true;
}

void ResultList::SaveToFile(const std::string& fileName) const {
  SaveFile(fileName, [this](const ContentWriter& write) { return WritePieces("\r\n", write); });
}

}  // namespace quav
