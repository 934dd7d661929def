// Choosing how a stretch of a regular file is read: through the moving map, or copied. Internal to
// the engine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quav::detail {

// Stretches shorter than 1 MiB are read with read(): for small files a mapping of their own costs
// more than the copy, above all when several threads unmap at once (every unmapping stops the
// other cores for a moment). Tests change it with ScopedMapFilesFrom.
inline constexpr std::uint64_t kMapFilesFrom = std::uint64_t{1} << 20;

// How the pieces of one stretch are read: through the MappedReader, or copied with pread() into
// the chain's buffer, which is reused and stays in the processor's cache. Which costs less depends
// on the machine. Where the kernel maps the page cache in large pieces (ext4 with large folios), a
// mapped piece costs a few faults and saves the copy: the scan of the 1 GiB bench corpus took
// 11 % less processor time mapped. Where every new page is a fault of its own and page-table
// updates are dear, as in some virtual machines, reading a file through the map costs five times
// the copy. So each stretch's reader times its first pieces both ways, alternating, by the
// processor time of its thread (the kernel's work for it included), and keeps the cheaper.
//
// A piece's cost is taken from one read to the next, so that it includes the passes over its
// text: part of a copy's cost shows there, as the copy displaces text the passes read from the
// cache. Each way's cost is the median of its pieces, as one piece in four or five may cost
// twice the others (a piece that moves the map on, a busy moment of the machine): summed, such
// pieces made one run in three or four of the 1 GiB bench corpus choose the copy here, and take
// half again as long (a third of a second in the kernel's copy instead of a twentieth mapped).
// The copy is chosen only when it is cheaper by a quarter: where the two ways are close, the
// trial's pieces cannot tell them apart.
class ReadWay {
 public:
  // `clock`: the processor time of the calling thread, in nanoseconds (tests give their own).
  using Clock = std::int64_t (*)();
  static std::int64_t ThreadNanos();
  // `length`: the bytes of the stretch; one shorter than MapFilesFrom(kMapFilesFrom) is copied.
  explicit ReadWay(Clock clock = ThreadNanos, std::uint64_t length = ~std::uint64_t{0});

  // Whether the next piece should be mapped (a test may hold every piece to one way, see
  // ScopedReadChoice).
  bool Mapped() const;
  // Before each piece is read.
  void Begin();
  // After each piece: `mapped` tells which way it was read in the end (a piece that could not be
  // mapped was copied), `bytes` how many raw bytes it took.
  void Read(bool mapped, std::size_t bytes);

 private:
  bool mappable_;
  Clock clock_;
  static constexpr int kWarmUp = 4;  // pieces that fill the buffer's fresh pages, not timed
  static constexpr int kTimed = 8;   // then, alternating, half of these each way
  int pieces_ = 0;                   // read so far, up to the end of the trial
  bool lastMapped_ = false;
  std::size_t lastBytes_ = 0;
  std::int64_t began_ = 0;
  // By way ([1] mapped, [0] copied): the cost of each timed piece, in nanoseconds a byte.
  double costs_[2][kTimed / 2] = {};
  int timed_[2] = {};
  bool mapped_ = true;  // the way chosen, once the trial is over
};

}  // namespace quav::detail
