// The items of a scan in sorted order, and the result file they are saved to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quav {

// Items in ascending case-insensitive order, duplicates kept.
//
// Order: the letters A-Z count as a-z, then bytes compare as unsigned values, a prefix first;
// items equal but for letter case are ordered by their raw bytes ("Info@x.com" before
// "info@x.com"). Example: adding "b@x.com", "A@x.com", "c@x.com" lists "A@x.com", "b@x.com",
// "c@x.com".
//
// Storage is one byte arena plus a small record per item, so millions of items cost no heap
// allocation each. Items are appended as they come and sorted once, the first time the list is
// read; to a reader the list is sorted at every moment.
class ResultList {
 public:
  // Empties the list and gives back its memory.
  void Clear();
  // Adds one item at its sorted place.
  void Add(std::string_view item);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The item at `index` in list order; index < size(). Valid until the list next changes.
  std::string_view operator[](std::size_t index) const;

  // Writes the result file: every item in list order followed by CR LF, nothing else (an empty
  // list gives an empty file). An existing regular file is replaced atomically: the content goes
  // to a temporary file in the same folder, which is flushed and renamed over it, keeping its
  // permission bits; after a failure the old file is unchanged and no temporary file remains.
  // A name that is a symbolic link replaces the file it points to. Anything that is not a regular
  // file (a device, a FIFO) is written directly.
  //
  // Throws quav::Error: kCreateFile "Cannot create file <fileName>" when the file cannot be made
  // (missing folder, no rights, a folder of that name), kWrite "Stream write error" when the
  // content cannot be written whole (a full disk). The list is never changed by a save.
  void SaveToFile(const std::string& fileName) const;

  // The bytes SaveToFile writes, for writers of other destinations.
  std::string FileContent() const;

 private:
  struct Entry {
    std::uint64_t key;     // first eight bytes folded, big-endian: most comparisons end here
    std::uint64_t offset;  // into arena_
    std::uint32_t length;
  };
  void SortIfNeeded() const;
  std::string_view Text(const Entry& e) const { return {arena_.data() + e.offset, e.length}; }

  std::vector<char> arena_;
  mutable std::vector<Entry> entries_;
  mutable bool sorted_ = true;
};

// True when `a` comes before `b` in the list's order.
bool ListOrderLess(std::string_view a, std::string_view b);

}  // namespace quav
