#include "engine/result_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/error.h"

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

[[noreturn]] void ThrowCreate(const std::string& fileName) {
  throw Error(ErrorKind::kCreateFile, 0, "Cannot create file " + fileName);
}
[[noreturn]] void ThrowWrite() {
  throw Error(ErrorKind::kWrite, 0, "Stream write error");
}

bool WriteBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The items, each followed by CR LF.
bool WriteItems(int fd, const ResultList& list) {
  off_t written = 0;
  return list.WritePieces("\r\n", [&](std::string_view piece) {
    if (!WriteBytes(fd, piece)) return false;
    // Start putting this piece on the disk now, so that the flush at the end has less to wait
    // for; only a hint, for files that support it.
    sync_file_range(fd, written, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
    written += static_cast<off_t>(piece.size());
    return true;
  });
}

void WriteDirect(const std::string& path, const std::string& fileName, const ResultList& list) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) ThrowCreate(fileName);
  const bool written = WriteItems(fd, list);
  const bool closed = close(fd) == 0;
  if (!written || !closed) ThrowWrite();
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
  std::string target = fileName;
  struct stat st {};
  bool exists = lstat(fileName.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(fileName.c_str(), resolved) != nullptr) {
      target = resolved;
      exists = stat(target.c_str(), &st) == 0;
    } else {
      exists = false;  // a dangling link: writing through it creates the file it names
    }
  }
  if (exists && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) ThrowCreate(fileName);
    WriteDirect(target, fileName, *this);
    return;
  }

  const auto slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = folder + "." + base + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    // A folder we may not add to can still hold a file we may overwrite; then do without the
    // atomic replace rather than refuse the save.
    if (exists && (errno == EACCES || errno == EPERM) && access(target.c_str(), W_OK) == 0) {
      WriteDirect(target, fileName, *this);
      return;
    }
    ThrowCreate(fileName);
  }
  if (exists) {
    fchmod(fd, st.st_mode & 07777);
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Only root may give the file away; anyone else keeps the new file as their own.
    }
  } else {
    fchmod(fd, 0666 & ~CurrentUmask());
  }
  const bool written = WriteItems(fd, *this) && fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    unlink(temp.c_str());
    ThrowWrite();
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    ThrowCreate(fileName);
  }
}

}  // namespace quav
