#include "engine/internal/split_scan.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/internal/pass_chain.h"
#include "engine/internal/rule_set.h"
#include "engine/internal/test_switches.h"
#include "engine/internal/text_feeds.h"
#include "engine/parallel_parts.h"
#include "engine/platform/cores.h"
#include "engine/platform/input_file.h"

namespace quav::detail {
namespace {

// Files from this size on are split into one stretch per core; each stretch is this long at least.
constexpr std::uint64_t kMinStretch = std::uint64_t{16} << 20;
// Longer windows than this keep a file on one thread.
constexpr std::int32_t kMaxSplitWindow = 1 << 20;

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
            const DelimitedRules& rules, std::size_t piece, Progress& progress)
      : fd_(fd), rules_(rules), piece_(piece), progress_(progress), stretches_(parts) {
    for (std::size_t k = 0; k < parts; ++k) bounds_.push_back(begin + (end - begin) * k / parts);
    bounds_.push_back(end);
    stretches_[0].authoritative = true;
  }

  // The stretches keep their items as `list` does (all of them, or only their count).
  void KeepLike(const ResultList& list) {
    for (Stretch& s : stretches_) s.later = list.EmptyLike();
  }

  // Scans every stretch; false when a thread could not be started (nothing is kept then).
  bool Run() {
    return RunParts(
        stretches_.size(), [this](std::size_t k) { RunStretch(k); },
        [](std::size_t k) {
          ScopedStretchOutOfMemory::Check(k, ScopedStretchOutOfMemory::When::kStarting);
        },
        [this](std::size_t first) {
          // Without its thread a stretch never publishes notes: complete them, so that no chain
          // waits for them, and let every chain give up.
          for (std::size_t k = 0; k < stretches_.size(); ++k) {
            stretches_[k].discard = true;
            if (k == 0 || k >= first) stretches_[k].CompleteNotes();
          }
        });
  }

  // The scan's result, assembled along the chain of meetings from the first stretch. False when
  // the stretches do not fit together, which the caller answers by scanning on one thread.
  bool Collect(ResultList& found, std::int64_t& count) {
    for (const Stretch& s : stretches_) {
      if (s.stopped) throw Stopped{};
    }
    for (const Stretch& s : stretches_) {
      if (s.error && RanOutOfMemory(s.error)) return false;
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
      ScopedStretchOutOfMemory::Check(j, ScopedStretchOutOfMemory::When::kRunning);
      bool startsLine = true;
      if (j > 0) {
        char before = 0;
        if (ReadAt(fd_, &before, 1, bounds_[j] - 1) == 1) startsLine = before == '\n';
      }
      StretchFeed feed(fd_, bounds_, j, startsLine, progress_, &self.discard);
      PassEngine engine(rules_);
      PendingItems pending(self.later);
      ChainState state{j, feed, pending};
      RunChain(
          engine, feed, piece_, j == 0, pending, [&] { return Watch(state); },
          [&](std::uint64_t passStart, bool isItem, std::string_view item) {
            return OnPass(state, passStart, isItem, item);
          });
      if (!self.hasMet) Ended(j);
    } catch (const Stopped&) {
      self.stopped = true;
    } catch (const Discarded&) {
      self.discarded = true;
    } catch (const std::bad_alloc&) {
      // The other threads stop too: the file is scanned again on one thread.
      self.error = std::current_exception();
      for (Stretch& s : stretches_) s.discard = true;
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
    // PassEngine::StartBefore), which a later stretch's chain, not at the text's start, skips:
    // where the stretches before that one flatten to nothing, both passes begin at the same place,
    // and the chains meet at a later pass instead.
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
  const DelimitedRules& rules_;
  std::size_t piece_;
  Progress& progress_;
  std::vector<std::uint64_t> bounds_;
  std::vector<Stretch> stretches_;
  std::mutex mutex_;
};

}  // namespace

std::size_t PartsFor(std::uint64_t length, unsigned threads, const TScanSettings& settings) {
  if (threads == 0) {
    // A window that can span a stretch makes every stretch's first pass wait for the text that
    // follows: each thread would hold most of the file, and gain nothing.
    if (settings.MaxBack > kMaxSplitWindow || settings.MaxAhead > kMaxSplitWindow) return 1;
    const unsigned cores = UsableCores();
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(length / kMinStretch, 1, cores));
  }
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, threads));
}

bool ScanInStretches(int fd, std::uint64_t begin, std::uint64_t end, std::size_t parts,
                     const DelimitedRules& rules, std::size_t piece, Progress& progress,
                     ResultList& found, std::int64_t& count) {
  SplitScan split(fd, begin, end, parts, rules, piece, progress);
  split.KeepLike(found);
  return split.Run() && split.Collect(found, count);
}

}  // namespace quav::detail
