// Reading a regular file through a memory map, for the streaming scan: the map and its guard
// against a file that shrinks; what is done with the bytes is the caller's. Internal to the
// engine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quav::detail {

// Small enough that the pages a window holds at once add little to the memory in use (they count
// as the process's own while mapped), large enough that moving it costs nothing to speak of.
inline constexpr std::size_t kMapWindow = std::size_t{4} << 20;
inline constexpr std::size_t kLeastMapWindow = std::size_t{256} << 10;

// The window for reading pieces of `piece` bytes: four pieces, within the two bounds above. The
// threads of a file scanned in stretches read smaller pieces the more of them there are, and
// their windows shrink with them, so that all of them together hold about as much as four.
inline std::size_t MapWindowFor(std::size_t piece) {
  return std::clamp(4 * piece, kLeastMapWindow, kMapWindow);
}

// A read-only window onto a regular file, moved along as the file is read front to back. Reading
// the page cache in place saves the copy that pread() makes, where the kernel maps it in large
// pieces; ReadWay chooses between the two.
//
// A file that shrinks while it is mapped must not crash the program: a page past the new end
// raises SIGBUS and the rest of the last page reads as zeros. The access is guarded, so a fault
// ends the attempt instead of the process, and the file's size is checked after every piece, so
// zeros past the end are never taken for text. Either way the caller is told to read the piece
// the ordinary way, which finds the true end. After one such failure the reader stays off.
class MappedReader {
 public:
  // `begin`, `end`: the stretch of the file to be read (`end` the size the file had when it was
  // opened); nothing past it is mapped.
  // `window`: how many bytes are mapped at once (kLeastMapWindow at least).
  MappedReader(int fd, std::uint64_t begin, std::uint64_t end, std::size_t window = kMapWindow);
  ~MappedReader();
  MappedReader(const MappedReader&) = delete;
  MappedReader& operator=(const MappedReader&) = delete;

  // Hands the mapped bytes of the file from `offset` on, at most `length` (offset + length <=
  // end), to `take(context, in, size)`, guarded; returns how many it was given. nullopt: nothing
  // was handed over, or reading them faulted or the file is shorter now; the caller then undoes
  // whatever `take` did and reads the bytes the ordinary way. `take` must read the bytes only
  // between its other steps, never inside a step that must not be cut short (a fault jumps out).
  using Take = void (*)(void* context, const char* in, std::size_t size);
  std::optional<std::size_t> Read(std::uint64_t offset, std::size_t length, Take take,
                                  void* context);

 private:
  bool Cover(std::uint64_t offset);
  void Unmap();

  int fd_;
  std::uint64_t end_;
  std::size_t window_;
  bool usable_;
  const char* map_ = nullptr;
  std::uint64_t base_ = 0;  // the file offset of map_[0]
  std::size_t length_ = 0;
};

}  // namespace quav::detail
