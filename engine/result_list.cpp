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
[[noreturn]] void ThrowWrite() { throw Error(ErrorKind::kWrite, 0, "Stream write error"); }

bool WriteAll(int fd, std::string_view bytes) {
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

void WriteDirect(const std::string& path, const std::string& fileName, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) ThrowCreate(fileName);
  const bool written = WriteAll(fd, bytes);
  const bool closed = close(fd) == 0;
  if (!written || !closed) ThrowWrite();
}

}  // namespace

bool ListOrderLess(std::string_view a, std::string_view b) { return Compare(a, b, 0) < 0; }

void ResultList::Clear() {
  std::vector<char>().swap(arena_);
  std::vector<Entry>().swap(entries_);
  sorted_ = true;
}

void ResultList::Add(std::string_view item) {
  const Entry entry{FoldedKey(item), arena_.size(), static_cast<std::uint32_t>(item.size())};
  arena_.insert(arena_.end(), item.begin(), item.end());
  entries_.push_back(entry);
  sorted_ = false;
}

std::string_view ResultList::operator[](std::size_t index) const {
  SortIfNeeded();
  return Text(entries_[index]);
}

void ResultList::SortIfNeeded() const {
  if (sorted_) return;
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key < b.key;
    // Equal keys mean the first eight bytes (or all of a shorter item) are equal after folding.
    return Compare(Text(a), Text(b), std::min<std::size_t>(8, std::min(a.length, b.length))) < 0;
  });
  sorted_ = true;
}

std::string ResultList::FileContent() const {
  SortIfNeeded();
  std::string content;
  content.reserve(arena_.size() + 2 * entries_.size());
  for (const Entry& e : entries_) {
    content.append(Text(e));
    content.append("\r\n");
  }
  return content;
}

void ResultList::SaveToFile(const std::string& fileName) const {
  const std::string content = FileContent();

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
    WriteDirect(target, fileName, content);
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
      WriteDirect(target, fileName, content);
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
  const bool written = WriteAll(fd, content) && fsync(fd) == 0;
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
