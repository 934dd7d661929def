#include "engine/stream_scan.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/error.h"
#include "engine/internal/flatten.h"
#include "engine/internal/pass_engine.h"
#include "engine/platform/mapped_input.h"
#include "engine/text_buffer.h"

namespace quav {
namespace {

using detail::FlattenState;
using detail::PassResult;
using detail::Walker;

std::atomic<std::size_t> gListedAtMost{65536};

// Thrown inside a scan when a stop was requested; it never leaves this file.
struct Stopped {};
// Thrown inside a stretch's thread once its work can no longer be used.
struct Discarded {};

constexpr std::uint64_t kReportBytes = std::uint64_t{64} << 20;
constexpr auto kReportInterval = std::chrono::milliseconds(100);
constexpr int kPollMillis = 100;
// Files from this size on are split into one stretch per core; each stretch is this long at least.
constexpr std::uint64_t kMinStretch = std::uint64_t{16} << 20;
// The end of a file whose size is not known.
constexpr std::uint64_t kToTheEnd = ~std::uint64_t{0};
// Longer windows than this keep a file on one thread.
constexpr std::int32_t kMaxSplitWindow = 1 << 20;

// Progress and stop for one scan, shared by its threads.
class Progress {
 public:
  explicit Progress(const StreamOptions& options)
      : control_(options.control), callback_(options.onProgress) {}

  // Counts `bytes` of input as consumed, reports when a report is due, and throws Stopped once a
  // stop was requested.
  void Advance(std::uint64_t bytes) {
    if (control_ == nullptr) return;
    control_->Advance(bytes);
    mine_.fetch_add(bytes, std::memory_order_relaxed);
    sinceReport_.fetch_add(bytes, std::memory_order_relaxed);
    Tick();
  }

  // The same with no new input, for waits.
  void Tick() {
    if (control_ == nullptr) return;
    if (control_->StopRequested()) throw Stopped{};
    if (!callback_) return;
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::int64_t interval =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kReportInterval).count();
    if (sinceReport_.load(std::memory_order_relaxed) < kReportBytes &&
        now - lastReport_.load(std::memory_order_relaxed) < interval) {
      return;
    }
    // One report at a time; a thread that finds another reporting simply goes on.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    lastReport_.store(now, std::memory_order_relaxed);
    sinceReport_.store(0, std::memory_order_relaxed);
    callback_(*control_);
  }

  void AddTotal(std::uint64_t bytes) {
    if (control_ != nullptr) control_->AddTotal(bytes);
  }

  // Takes back what this scan counted, before it starts over another way.
  void Undo() {
    if (control_ == nullptr) return;
    const std::uint64_t mine = mine_.exchange(0);
    control_->Advance(~mine + 1);  // adding the two's complement subtracts
  }

  bool StopRequested() const { return control_ != nullptr && control_->StopRequested(); }

 private:
  ScanControl* control_;
  const std::function<void(const ScanControl&)>& callback_;
  std::atomic<std::uint64_t> mine_{0};
  std::atomic<std::uint64_t> sinceReport_{0};
  std::atomic<std::int64_t> lastReport_{0};
  std::mutex mutex_;
};

// Where a chain's text comes from: each call appends the next flattened text to `buffer` (which
// has room for `piece` more bytes) and returns false once the text has ended.
class TextFeed {
 public:
  virtual ~TextFeed() = default;
  virtual bool Append(TextBuffer& buffer, std::size_t piece) = 0;

  // From now on, lists in `at` the buffer position of every copy of `byte` that Append adds.
  void ListMarks(char byte, std::vector<std::size_t>* at) {
    markByte_ = byte;
    marks_ = at;
  }

 protected:
  // The marks to list for text flattened to the end of `buffer`, or nullptr.
  const detail::ByteMarks* MarksAt(const TextBuffer& buffer) {
    if (marks_ == nullptr) return nullptr;
    current_ = detail::ByteMarks{markByte_, marks_, buffer.size()};
    return &current_;
  }

 private:
  char markByte_ = '\0';
  std::vector<std::size_t>* marks_ = nullptr;
  detail::ByteMarks current_{};
};

// The reader of a FIFO, a pipe or a device: it waits for input at most kPollMillis at a time, so
// that a stop request is seen while the writer is silent.
class DescriptorFeed : public TextFeed {
 public:
  DescriptorFeed(int fd, Progress& progress) : fd_(fd), progress_(progress) {}

  bool Append(TextBuffer& buffer, std::size_t piece) override {
    if (state_.stopped) return false;
    char* out = buffer.data() + buffer.size();
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, kPollMillis);
      if (ready < 0 && errno != EINTR) throw SystemInOutError(errno);
      if (ready <= 0) {
        progress_.Tick();
        continue;
      }
      const ssize_t got = read(fd_, out, piece);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw SystemInOutError(errno);
      }
      if (got == 0) return false;
      buffer.Resize(buffer.size() + detail::FlattenPiece(out, out, static_cast<std::size_t>(got),
                                                         state_, MarksAt(buffer)));
      progress_.Advance(static_cast<std::uint64_t>(got));
      return !state_.stopped;
    }
  }

 private:
  int fd_;
  Progress& progress_;
  FlattenState state_;
};

class SourceFeed : public TextFeed {
 public:
  SourceFeed(ByteSource& source, Progress& progress) : source_(source), progress_(progress) {}

  bool Append(TextBuffer& buffer, std::size_t piece) override {
    if (state_.stopped) return false;
    progress_.Tick();
    char* out = buffer.data() + buffer.size();
    const std::size_t got = source_.Read(out, piece);
    if (got == 0) return false;
    buffer.Resize(buffer.size() + detail::FlattenPiece(out, out, got, state_, MarksAt(buffer)));
    progress_.Advance(got);
    return !state_.stopped;
  }

 private:
  ByteSource& source_;
  Progress& progress_;
  FlattenState state_;
};

// Fills `data` from the file at `offset`; returns the bytes read, short only at the end of the
// file. Throws quav::Error when the read fails.
std::size_t ReadAt(int fd, char* data, std::size_t length, std::uint64_t offset) {
  const long long got = detail::ReadAt(fd, data, length, offset);
  if (got < 0) throw SystemInOutError(static_cast<int>(-got));
  return static_cast<std::size_t>(got);
}

// The reader of one stretch of a regular file and of whatever follows it. It reads up to each
// later stretch's first byte exactly, so that it can tell where in its own text every later
// stretch begins; only the bytes of its own stretch count as progress. It reads no further than
// the size the file had when it was opened, so a file that grows meanwhile is read as it was.
class StretchFeed : public TextFeed {
 public:
  // `bounds` holds the raw offset of every stretch's first byte, then the end of the text.
  StretchFeed(int fd, const std::vector<std::uint64_t>& bounds, std::size_t own, bool ownStartsLine,
              Progress& progress, const std::atomic<bool>* discard = nullptr)
      : fd_(fd),
        discard_(discard),
        bounds_(bounds),
        own_(own),
        at_(bounds[own]),
        starts_(bounds.size(), kUnknown),
        progress_(progress),
        map_(fd, bounds.front(), bounds.back() == kToTheEnd ? 0 : bounds.back()) {
    state_.lineStart = ownStartsLine;
    starts_[own] = 0;
  }

  bool Append(TextBuffer& buffer, std::size_t piece) override {
    if (state_.stopped || ended_) return false;
    if (discard_ != nullptr && discard_->load(std::memory_order_relaxed)) throw Discarded{};
    const std::size_t next = NextBound();
    if (next == bounds_.size()) return false;
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, bounds_[next] - at_));
    char* out = buffer.data() + buffer.size();
    std::size_t got = 0;
    std::size_t flat = 0;
    const detail::ByteMarks* marks = MarksAt(buffer);
    if (const auto mapped = map_.Flatten(out, at_, want, state_, marks)) {
      want = got = mapped->consumed;
      flat = mapped->flat;
    } else {
      got = ReadAt(fd_, out, want, at_);
      flat = detail::FlattenPiece(out, out, got, state_, marks);
    }
    buffer.Resize(buffer.size() + flat);
    produced_ += flat;
    const std::uint64_t ownEnd = bounds_[own_ + 1];
    if (at_ < ownEnd) {
      progress_.Advance(std::min<std::uint64_t>(got, ownEnd - at_));
    } else {
      progress_.Tick();
    }
    at_ += got;
    if (at_ == bounds_[next]) starts_[next] = produced_;
    // A short read: the file is shorter than it was, and its text ends here.
    if (got < want || at_ == bounds_.back()) ended_ = true;
    return !state_.stopped && !ended_;
  }

  // Where stretch `k` begins in this feed's text, once the feed has read up to it.
  std::optional<std::uint64_t> StartOf(std::size_t k) const {
    if (k >= starts_.size() || starts_[k] == kUnknown) return std::nullopt;
    return starts_[k];
  }

 private:
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};

  // The first bound (a later stretch's first byte, or the end) after the read position.
  std::size_t NextBound() const {
    std::size_t k = own_ + 1;
    while (k < bounds_.size() && bounds_[k] <= at_) ++k;
    return k;
  }

  int fd_;
  const std::atomic<bool>* discard_;
  const std::vector<std::uint64_t>& bounds_;
  std::size_t own_;
  std::uint64_t at_;
  std::uint64_t produced_ = 0;
  std::vector<std::uint64_t> starts_;
  Progress& progress_;
  FlattenState state_;
  detail::MappedReader map_;
  bool ended_ = false;
};

// Items cut from one buffer's text, added to a list together once the buffer is about to change
// (see ResultList::AddMany).
class PendingItems {
 public:
  explicit PendingItems(ResultList& list) : list_(list) { items_.reserve(kMost); }
  void Add(std::string_view item) {
    items_.push_back(item);
    if (items_.size() == kMost) Flush();
  }
  void Flush() {
    list_.AddMany(items_.data(), items_.size());
    items_.clear();
  }

 private:
  static constexpr std::size_t kMost = 256;
  ResultList& list_;
  std::vector<std::string_view> items_;
};

// Drives `walker` over the text of `feed`, keeping in memory only what a later pass can still
// reach. `onPass(passStart, isItem, item)` hears of every pass that cut an item, and of every
// other pass that began at or after `watch()`, the position from which its owner wants to hear of
// them all (asked again after each call and each piece; with kItemsOnly it hears of items only):
// where the pass began,
// counted from the feed's first byte, and the item it cut; returning false ends the chain. Items
// are views of the chain's buffer, valid until `pending` is flushed, which happens before the
// buffer changes and when the chain ends.
template <bool kItemsOnly = false, typename Watch, typename OnPass>
void RunChain(Walker& walker, TextFeed& feed, std::size_t piece, bool atTextStart,
              PendingItems& pending, Watch&& watch, OnPass&& onPass) {
  piece = std::max<std::size_t>(piece, 1);
  TextBuffer buffer;
  // The room the text may take before bytes are dropped; kept apart from the buffer's capacity,
  // which is rounded up to whole pages, so that small pieces drop bytes as often as large ones.
  std::size_t room = 4 * piece + 64;
  buffer.Reserve(room);
  std::uint64_t base = 0;         // where buffer[0] stands in the feed's text
  std::size_t tail = 0;           // in the buffer; 0 when the true tail lies in dropped bytes
  bool tailDropped = false;       // and then this is set,
  std::uint64_t droppedTail = 0;  // and this is the true tail
  // Where the owner wants to hear of every pass, in the buffer (0: everywhere in it). Kept in
  // buffer positions, so that the loop below costs passes that cut nothing no more than it must.
  std::size_t watchTail = 0;
  const auto rewatch = [&] {
    const std::uint64_t from = watch();
    watchTail =
        from <= base ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(from - base, SIZE_MAX));
  };
  rewatch();
  // A one-byte search word is listed while the text is flattened, instead of searched for.
  std::vector<std::size_t>* occurrences = walker.ListOccurrences();
  if (occurrences != nullptr) feed.ListMarks(walker.SearchByte(), occurrences);
  bool start = atTextStart;  // whether buffer[0] is the first character of the whole text
  bool final = false;
  std::size_t first = 0;
  std::size_t last = 0;
  for (;;) {
    const std::string_view text = buffer.view();
    const std::size_t before = tail;
    const bool dropped = tailDropped;
    const PassResult result = walker.Pass(text, final, start, tailDropped, tail, first, last);
    if (result == PassResult::kEnd) break;
    if (result == PassResult::kNeedMore) {
      pending.Flush();
      if (buffer.size() + piece > room) {
        const std::size_t keep = std::min(walker.KeepFrom(text, start, tail), buffer.size());
        if (keep > 0) {
          std::memmove(buffer.data(), buffer.data() + keep, buffer.size() - keep);
          buffer.Resize(buffer.size() - keep);
          // Bytes dropped before the tail held nothing a pass can reach (see KeepFrom), so the
          // pass that starts at the buffer's first byte gives what it would give at the tail.
          if (!tailDropped && tail < keep) {
            tailDropped = true;
            droppedTail = base + tail;
          }
          tail = tail >= keep ? tail - keep : 0;
          base += keep;
          start = false;
          walker.Rebase(keep);
        }
        // Growing once most of the buffer must be kept keeps the moves linear in the text.
        if (buffer.size() + piece > room || buffer.size() * 2 > room) {
          room = std::max(room * 2, buffer.size() + piece);
          buffer.Reserve(room);
        }
      }
      final = !feed.Append(buffer, piece);
      // The list holds the places not yet passed, eight bytes each. Where they lie thick (a text
      // dense with the word, or a window that reaches the end of the text, which keeps them all
      // with the text) searching costs less memory than listing, and no more time.
      if (occurrences != nullptr &&
          occurrences->size() >
              std::max(buffer.size() / 8, gListedAtMost.load(std::memory_order_relaxed))) {
        feed.ListMarks('\0', nullptr);
        walker.StopListing();
        occurrences = nullptr;
      }
      rewatch();
      continue;
    }
    const bool isItem = result == PassResult::kItem;
    // Passes that cut nothing are most of the work on texts dense with matches; the owner hears
    // of them only where it asked to.
    if (isItem || (!kItemsOnly && (before >= watchTail || dropped))) {
      const std::uint64_t passStart = dropped ? droppedTail : base + before;
      if (!onPass(passStart, isItem,
                  isItem ? text.substr(first, last - first) : std::string_view())) {
        break;
      }
      rewatch();
    }
    tailDropped = false;
  }
  pending.Flush();
}

std::int64_t ScanChain(TextFeed& feed, const TScanSettings& settings, const KeyArray& keys,
                       int keyCount, std::size_t piece, ResultList& found) {
  Walker walker(settings, keys, keyCount);
  PendingItems pending(found);
  std::int64_t count = 0;
  RunChain<true>(
      walker, feed, piece, true, pending, [] { return ~std::uint64_t{0}; },
      [&](std::uint64_t, bool isItem, std::string_view item) {
        if (isItem) {
          pending.Add(item);
          ++count;
        }
        return true;
      });
  return count;
}

// One stretch of a file scanned by its own thread. The chain of passes that starts at the
// stretch's first byte depends on nothing before it, so once the chain from an earlier stretch
// reaches a place where one of this chain's passes began, everything this chain found from that
// pass on is the rest of the scan. The first passes are noted one by one, with their items, for
// that meeting; the items of later passes go straight into a list.
// Aligned so that two stretches never share a cache line: their threads write them at once.
struct alignas(128) Stretch {
  static constexpr std::size_t kNoted = 1024;
  struct Early {
    std::size_t pass;
    std::string item;
  };

  // The notes, published as they are made.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> passStarts;
  bool notesComplete = false;

  std::vector<Early> early;
  ResultList later;
  std::int64_t laterCount = 0;

  // Set under the scan's mutex.
  bool authoritative = false;  // its result is part of the scan's result
  bool hasMet = false;         // its chain met the chain of stretch `metStretch` at pass `metPass`
  std::size_t metStretch = 0;
  std::size_t metPass = 0;

  std::atomic<bool> discard{false};
  bool discarded = false;
  bool stopped = false;
  std::exception_ptr error;

  void Note(std::uint64_t passStart) {
    std::lock_guard<std::mutex> lock(mutex);
    passStarts.push_back(passStart);
    if (passStarts.size() == kNoted) notesComplete = true;
    changed.notify_all();
  }
  void CompleteNotes() {
    std::lock_guard<std::mutex> lock(mutex);
    notesComplete = true;
    changed.notify_all();
  }

  enum class Meeting { kMet, kBefore, kPassed };
  // Whether a chain that reached `at` (counted from this stretch's first byte) meets this one;
  // `index` walks the notes and ends at the meeting pass. Waits until the notes reach `at`.
  Meeting Meet(std::uint64_t at, std::size_t& index) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock,
                 [&] { return notesComplete || (!passStarts.empty() && passStarts.back() >= at); });
    while (index < passStarts.size() && passStarts[index] < at) ++index;
    if (index < passStarts.size()) {
      return passStarts[index] == at ? Meeting::kMet : Meeting::kBefore;
    }
    return Meeting::kPassed;
  }
};

class SplitScan {
 public:
  SplitScan(int fd, std::uint64_t begin, std::uint64_t end, std::size_t parts,
            const TScanSettings& settings, const KeyArray& keys, int keyCount, std::size_t piece,
            Progress& progress)
      : fd_(fd),
        settings_(settings),
        keys_(keys),
        keyCount_(keyCount),
        piece_(piece),
        progress_(progress),
        stretches_(parts) {
    for (std::size_t k = 0; k < parts; ++k) bounds_.push_back(begin + (end - begin) * k / parts);
    bounds_.push_back(end);
    stretches_[0].authoritative = true;
  }

  // Scans every stretch; false when a thread could not be started (nothing is kept then).
  bool Run() {
    std::vector<std::thread> threads;
    bool started = true;
    for (std::size_t k = 1; k < stretches_.size(); ++k) {
      try {
        threads.emplace_back([this, k] { RunStretch(k); });
      } catch (const std::system_error&) {
        started = false;
        break;
      }
    }
    if (!started) {
      // Without its thread a stretch never publishes notes: complete them, so that no chain
      // waits for them, and let every chain give up.
      for (std::size_t k = 0; k < stretches_.size(); ++k) {
        stretches_[k].discard = true;
        if (k > threads.size()) stretches_[k].CompleteNotes();
      }
    }
    RunStretch(0);
    for (std::thread& t : threads) t.join();
    return started;
  }

  // The scan's result, assembled along the chain of meetings from the first stretch. False when
  // the stretches do not fit together, which the caller answers by scanning on one thread.
  bool Collect(ResultList& found, std::int64_t& count) {
    for (const Stretch& s : stretches_) {
      if (s.stopped) throw Stopped{};
    }
    std::size_t k = 0;
    std::size_t fromPass = 0;
    for (;;) {
      Stretch& s = stretches_[k];
      if (s.error) std::rethrow_exception(s.error);
      if (s.discarded) return false;
      for (const Stretch::Early& e : s.early) {
        if (e.pass < fromPass) continue;
        found.Add(e.item);
        ++count;
      }
      found.Merge(std::move(s.later));
      count += s.laterCount;
      if (!s.hasMet) return true;
      fromPass = s.metPass;
      k = s.metStretch;
    }
  }

 private:
  void RunStretch(std::size_t j) {
    Stretch& self = stretches_[j];
    try {
      bool startsLine = true;
      if (j > 0) {
        char before = 0;
        if (ReadAt(fd_, &before, 1, bounds_[j] - 1) == 1) startsLine = before == '\n';
      }
      StretchFeed feed(fd_, bounds_, j, startsLine, progress_, &self.discard);
      Walker walker(settings_, keys_, keyCount_);
      PendingItems pending(self.later);
      ChainState state{j, feed, pending};
      RunChain(
          walker, feed, piece_, j == 0, pending, [&] { return Watch(state); },
          [&](std::uint64_t passStart, bool isItem, std::string_view item) {
            return OnPass(state, passStart, isItem, item);
          });
      if (!self.hasMet) Ended(j);
    } catch (const Stopped&) {
      self.stopped = true;
    } catch (const Discarded&) {
      self.discarded = true;
    } catch (...) {
      self.error = std::current_exception();
    }
    self.CompleteNotes();
  }

  // Where the chain of one stretch stands.
  struct ChainState {
    std::size_t j;
    StretchFeed& feed;
    PendingItems& pending;
    std::size_t passes = 0;      // passes heard of so far (all of them while they are noted)
    std::size_t target = j + 1;  // the stretch whose chain it may meet next
    std::size_t index = 0;       // how far it is through that stretch's notes
  };

  // Every pass while the first ones are noted; after that only from where the next stretch
  // begins, where the chain may meet that stretch's.
  std::uint64_t Watch(const ChainState& c) const {
    if (c.j > 0 && c.passes < Stretch::kNoted) return 0;
    const std::optional<std::uint64_t> next =
        c.target < stretches_.size() ? c.feed.StartOf(c.target) : std::nullopt;
    return next ? *next : ~std::uint64_t{0};
  }

  // Kept out of the chain's loop, which stays small for texts dense with matches.
  __attribute__((noinline)) bool OnPass(ChainState& c, std::uint64_t passStart, bool isItem,
                                        std::string_view item) {
    Stretch& self = stretches_[c.j];
    if (self.discard.load(std::memory_order_relaxed)) throw Discarded{};
    // A pass that begins at the text's first character may cut an item there (see
    // Walker::StartBefore), which a later stretch's chain, not at the text's start, skips: where
    // the stretches before that one flatten to nothing, both passes begin at the same place, and
    // the chains meet at a later pass instead.
    const bool mayMeet = c.j > 0 || passStart > 0;
    while (mayMeet && c.target < stretches_.size()) {
      const std::optional<std::uint64_t> targetStart = c.feed.StartOf(c.target);
      if (!targetStart || passStart < *targetStart) break;
      const Stretch::Meeting m = stretches_[c.target].Meet(passStart - *targetStart, c.index);
      if (m == Stretch::Meeting::kMet) {
        Met(c.j, c.target, c.index);
        return false;
      }
      if (m == Stretch::Meeting::kBefore) break;
      GiveUp(c.j, c.target);
      ++c.target;
      c.index = 0;
    }
    if (c.j > 0 && c.passes < Stretch::kNoted) {
      if (isItem) self.early.push_back({c.passes, std::string(item)});
      self.Note(passStart);
    } else if (isItem) {
      c.pending.Add(item);
      ++self.laterCount;
    }
    ++c.passes;
    return true;
  }

  void Met(std::size_t j, std::size_t target, std::size_t pass) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stretch& self = stretches_[j];
    self.hasMet = true;
    self.metStretch = target;
    self.metPass = pass;
    if (self.authoritative) MakeAuthoritative(target);
  }

  // The chain of stretch j went past every noted pass of `target` without meeting it.
  void GiveUp(std::size_t j, std::size_t target) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stretches_[j].authoritative) stretches_[target].discard = true;
  }

  // The chain of stretch j reached the end of the text.
  void Ended(std::size_t j) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stretches_[j].authoritative) return;
    for (std::size_t k = j + 1; k < stretches_.size(); ++k) stretches_[k].discard = true;
  }

  void MakeAuthoritative(std::size_t k) {
    for (;;) {
      stretches_[k].authoritative = true;
      if (!stretches_[k].hasMet) return;
      k = stretches_[k].metStretch;
    }
  }

  int fd_;
  const TScanSettings& settings_;
  const KeyArray& keys_;
  int keyCount_;
  std::size_t piece_;
  Progress& progress_;
  std::vector<std::uint64_t> bounds_;
  std::vector<Stretch> stretches_;
  std::mutex mutex_;
};

std::size_t PartsFor(std::uint64_t length, unsigned threads, const TScanSettings& settings) {
  if (threads == 0) {
    // A window that can span a stretch makes every stretch's first pass wait for the text that
    // follows: each thread would hold most of the file, and gain nothing.
    if (settings.MaxBack > kMaxSplitWindow || settings.MaxAhead > kMaxSplitWindow) return 1;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(length / kMinStretch, 1, cores));
  }
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, threads));
}

// Hands the items of a finished scan to the caller's list.
void HandOver(ResultList& found, ResultList& list) {
  list.Merge(std::move(found));
}

ScanOutcome ScanRegular(int fd, std::uint64_t begin, std::uint64_t end,
                        const TScanSettings& settings, const KeyArray& keys, int keyCount,
                        ResultList& list, const StreamOptions& options, Progress& progress) {
  if (end != kToTheEnd) progress.AddTotal(end - begin);
  // No larger pieces than the file: a small file then takes a small buffer, not one that the
  // kernel backs with huge pages and must clear whole.
  const std::size_t piece = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(end - begin, 1, std::max<std::size_t>(options.pieceSize, 1)));
  ResultList found;
  std::int64_t count = 0;
  try {
    const std::size_t parts =
        end == kToTheEnd ? 1 : PartsFor(end - begin, options.threads, settings);
    bool done = false;
    if (parts > 1) {
      SplitScan split(fd, begin, end, parts, settings, keys, keyCount, piece, progress);
      done = split.Run() && split.Collect(found, count);
      if (!done) {
        progress.Undo();
        found.Clear();
        count = 0;
      }
    }
    if (!done) {
      const std::vector<std::uint64_t> whole{begin, end};
      StretchFeed feed(fd, whole, 0, true, progress);
      count = ScanChain(feed, settings, keys, keyCount, piece, found);
    }
  } catch (const Stopped&) {
    return {0, true};
  }
  if (progress.StopRequested()) return {0, true};
  HandOver(found, list);
  return {count, false};
}

template <typename Feed>
ScanOutcome ScanFeed(Feed& feed, const TScanSettings& settings, const KeyArray& keys, int keyCount,
                     ResultList& list, const StreamOptions& options, Progress& progress) {
  ResultList found;
  std::int64_t count = 0;
  try {
    count = ScanChain(feed, settings, keys, keyCount, std::max<std::size_t>(options.pieceSize, 1),
                      found);
  } catch (const Stopped&) {
    return {0, true};
  }
  if (progress.StopRequested()) return {0, true};
  HandOver(found, list);
  return {count, false};
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

ScanOutcome ScanOpen(int fd, const struct stat& st, bool fromHere, const TScanSettings& settings,
                     const KeyArray& keys, int keyCount, ResultList& list,
                     const StreamOptions& options, Progress& progress) {
  if (settings.SearchWord.empty()) {
    // Nothing can be found; the input is not read at all, as the whole-text scan would find
    // nothing in it either.
    return {0, progress.StopRequested()};
  }
  keyCount = std::clamp(keyCount, 0, kMaxKeys);
  if (S_ISREG(st.st_mode)) {
    std::uint64_t begin = 0;
    if (fromHere) {
      const off_t here = lseek(fd, 0, SEEK_CUR);
      if (here > 0) begin = static_cast<std::uint64_t>(here);
    }
    // Files of the kernel's (/proc, many in /sys) say they are empty and are not: those are read
    // to their end.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t end = size == 0 ? kToTheEnd : std::max(begin, size);
    const ScanOutcome outcome =
        ScanRegular(fd, begin, end, settings, keys, keyCount, list, options, progress);
    if (fromHere) lseek(fd, 0, SEEK_END);
    return outcome;
  }
  DescriptorFeed feed(fd, progress);
  return ScanFeed(feed, settings, keys, keyCount, list, options, progress);
}

}  // namespace

void detail::ListPlacesUpTo(std::size_t places) {
  gListedAtMost.store(places, std::memory_order_relaxed);
}

ScanOutcome ScanFile(const std::string& fileName, const TScanSettings& settings,
                     const KeyArray& keys, int keyCount, ResultList& list,
                     const StreamOptions& options) {
  Progress progress(options);
  struct stat st {};
  const Descriptor file(detail::OpenInput(fileName, true, st));
  return ScanOpen(file.get(), st, false, settings, keys, keyCount, list, options, progress);
}

ScanOutcome ScanDescriptor(int fd, const TScanSettings& settings, const KeyArray& keys,
                           int keyCount, ResultList& list, const StreamOptions& options) {
  Progress progress(options);
  struct stat st {};
  if (fstat(fd, &st) != 0) throw SystemInOutError(errno);
  if (S_ISDIR(st.st_mode)) throw InOutError(5);
  return ScanOpen(fd, st, true, settings, keys, keyCount, list, options, progress);
}

ScanOutcome ScanSource(ByteSource& source, const TScanSettings& settings, const KeyArray& keys,
                       int keyCount, ResultList& list, const StreamOptions& options) {
  Progress progress(options);
  if (settings.SearchWord.empty()) return {0, progress.StopRequested()};
  SourceFeed feed(source, progress);
  return ScanFeed(feed, settings, keys, std::clamp(keyCount, 0, kMaxKeys), list, options, progress);
}

}  // namespace quav
