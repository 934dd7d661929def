// The words a scan and its caller share: its control (progress and stop), its options, its
// outcome, and a source of bytes. Every layer of the engine uses them, so this header includes
// no other header of the engine; the scans themselves are in stream_scan.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace quav {

// What a running scan shares with the front end that started it. Every member may be called from
// any thread at any time. One control may serve several scans in a row: the counts add up.
class ScanControl {
 public:
  // Asks the running scan to stop. It ends within one piece or 100 ms of waiting for input,
  // reporting `stopped` and adding nothing to its list.
  void RequestStop() noexcept { stop_.store(true, std::memory_order_relaxed); }
  bool StopRequested() const noexcept { return stop_.load(std::memory_order_relaxed); }

  // Raw input bytes consumed so far.
  std::uint64_t Consumed() const noexcept { return consumed_.load(std::memory_order_relaxed); }
  // The sizes of the inputs opened so far, where known: pipes and devices add nothing, so a front
  // end shows an animated bar when this stays 0.
  std::uint64_t Total() const noexcept { return total_.load(std::memory_order_relaxed); }

  // For the engine.
  void AddTotal(std::uint64_t bytes) noexcept {
    total_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void Advance(std::uint64_t bytes) noexcept {
    consumed_.fetch_add(bytes, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> consumed_{0};
  std::atomic<std::uint64_t> total_{0};
};

inline constexpr std::size_t kDefaultPieceSize = std::size_t{1} << 20;

// How the bytes of an input are taken.
// - kAuto: a text that begins with a UTF-16 byte order mark is read as UTF-16 in that order,
//   one that begins with the UTF-8 one as the bytes after it, any other as the bytes it holds.
// - kBytes: as the bytes it holds, a byte order mark included.
// - kUtf8: the bytes, less a UTF-8 byte order mark at the start.
// - kUtf16Le, kUtf16Be: UTF-16 in that order, less a byte order mark of that order.
// A UTF-16 text gives the rules what its characters give: rules that read single bytes get a
// character from space to "z" as that byte, a line feed or carriage return as itself and every
// other character as one space, so that a text saved as UTF-16 gives what the same text saved
// as plain bytes gives; rules that read raw bytes get it in UTF-8. A UTF-16 text is read on one
// thread.
enum class TextEncoding { kAuto, kBytes, kUtf8, kUtf16Le, kUtf16Be };

struct StreamOptions {
  // Progress and stop; without one the scan runs to its end.
  ScanControl* control = nullptr;
  // Called on one of the scan's threads (never two calls at once) at least every 64 MiB of input
  // and every 100 ms while the scan runs, waiting for a slow pipe included. Only with a control.
  std::function<void(const ScanControl&)> onProgress;
  // Raw bytes read at a time by each thread. Tests use pieces of a few bytes.
  std::size_t pieceSize = kDefaultPieceSize;
  // Threads for a regular file: 0 one per core the process may run on (taskset and a container's
  // cpuset count), 1 a single thread. If a thread cannot be started, or runs out of memory, the
  // scan goes on with one; it never fails for want of threads.
  unsigned threads = 0;
  TextEncoding encoding = TextEncoding::kAuto;
};

struct ScanOutcome {
  std::int64_t count = 0;  // items added to the list, duplicates included
  bool stopped = false;    // a stop was requested: nothing was added
  // Read as bytes, though its first bytes look like UTF-16 without a byte order mark (every other
  // one zero), which only TextEncoding::kUtf16Le or kUtf16Be reads as such; `looksBigEndian`
  // says which of the two it looks like. Told for regular files and, unless read as kBytes, for the
  // rest.
  bool looksLikeUtf16 = false;
  bool looksBigEndian = false;
  // A regular file grew shorter while it was read: the items are those of the text it still
  // held, which may have changed meanwhile.
  bool shrank = false;
};

// A source of raw bytes, such as a member of an archive or a decompressed stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `size` bytes at `buffer` and returns how many; 0 only at the end of the input.
  // Throws quav::Error when the input cannot be read.
  virtual std::size_t Read(char* buffer, std::size_t size) = 0;
};

// A text held whole (a decoded header block, a page of a document), given as a source.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string text) : text_(std::move(text)) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, text_.size() - at_);
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

}  // namespace quav
