// The chain of passes over a text that arrives in pieces: the loop that drives the pass engine
// over a feed and keeps in memory only what a later pass can still reach. Internal to the engine.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/internal/pass_engine.h"
#include "engine/platform/text_feeds.h"
#include "engine/result_list.h"
#include "engine/scan_settings.h"
#include "engine/text_buffer.h"

namespace quav::detail {

// The places of a one-byte search word are listed while the text is flattened, until the list
// holds more than an eighth of the text's bytes in places and more than this many; from then on
// the word is searched for.
inline constexpr std::size_t kListedAtMost = 65536;
inline std::atomic<std::size_t> gListedAtMost{kListedAtMost};

// For tests: for as long as it lives, the list of places may hold no more than `places` before
// the scan changes over to searching (0 makes it change over in the middle of short texts).
class ScopedListedPlaces {
 public:
  explicit ScopedListedPlaces(std::size_t places) : previous_(gListedAtMost.exchange(places)) {}
  ~ScopedListedPlaces() { gListedAtMost.store(previous_); }
  ScopedListedPlaces(const ScopedListedPlaces&) = delete;
  ScopedListedPlaces& operator=(const ScopedListedPlaces&) = delete;

 private:
  std::size_t previous_;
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

// Drives `engine` over the text of `feed`, keeping in memory only what a later pass can still
// reach. `onPass(passStart, isItem, item)` hears of every pass that cut an item, and of every
// other pass that began at or after `watch()`, the position from which its owner wants to hear of
// them all (asked again after each call and each piece; with kItemsOnly it hears of items only):
// where the pass began,
// counted from the feed's first byte, and the item it cut; returning false ends the chain. Items
// are views of the chain's buffer, valid until `pending` is flushed, which happens before the
// buffer changes and when the chain ends.
template <bool kItemsOnly = false, typename Watch, typename OnPass>
void RunChain(PassEngine& engine, TextFeed& feed, std::size_t piece, bool atTextStart,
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
  std::vector<std::size_t>* occurrences = engine.ListOccurrences();
  if (occurrences != nullptr) feed.ListMarks(engine.SearchByte(), occurrences);
  bool start = atTextStart;  // whether buffer[0] is the first character of the whole text
  bool final = false;
  std::size_t first = 0;
  std::size_t last = 0;
  for (;;) {
    const std::string_view text = buffer.view();
    const std::size_t before = tail;
    const bool dropped = tailDropped;
    const PassResult result = engine.Pass(text, final, start, tailDropped, tail, first, last);
    if (result == PassResult::kEnd) break;
    if (result == PassResult::kNeedMore) {
      pending.Flush();
      if (buffer.size() + piece > room) {
        const std::size_t keep = std::min(engine.KeepFrom(text, start, tail), buffer.size());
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
          engine.Rebase(keep);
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
        engine.StopListing();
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

// The whole chain of one feed on one thread, every item into `found`; returns their count.
std::int64_t ScanChain(TextFeed& feed, const TScanSettings& settings, const KeyArray& keys,
                       int keyCount, std::size_t piece, ResultList& found);

}  // namespace quav::detail
