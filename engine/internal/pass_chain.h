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

#include "engine/internal/chain_buffer.h"
#include "engine/internal/pass_engine.h"
#include "engine/internal/test_switches.h"
#include "engine/internal/text_feeds.h"
#include "engine/result_list.h"
#include "engine/scan_settings.h"
#include "engine/text_buffer.h"

namespace quav::detail {

// The places of a one-byte search word are listed while the text is flattened, until the list
// holds more than an eighth of the text's bytes in places and more than this many; from then on
// the word is searched for.
inline constexpr std::size_t kListedAtMost = 65536;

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

// Sets `feed` up for `engine`: a one-byte search word is listed while the text is flattened,
// instead of searched for, and only its neighbourhoods may be flattened. Positions the owner hears
// of and asks for are those of the whole flattened text either way (`positions`: it asks).
// Returns the list of places, or nullptr.
std::vector<std::size_t>* PrepareFeed(PassEngine& engine, TextFeed& feed, bool positions);

// For a pass that needs more text: flushes `pending`, keeps of the chain only what a later pass
// can still reach (`before`: where the pass began), appends the next piece of `feed`, and stops
// listing the places (`occurrences`, then nullptr) where they lie thick. Returns false once the
// text has ended. `positions`: the feed's map of positions is kept from the chain's tail on.
bool NextPiece(PassEngine& engine, TextFeed& feed, ChainBuffer& chain, PendingItems& pending,
               std::size_t before, bool positions, std::vector<std::size_t>*& occurrences);

// Drives `engine` over the text of `feed`, keeping in memory only what a later pass can still
// reach. `onPass(passStart, isItem, item)` hears of every pass that cut an item, and of every
// other pass that began at or after `watch()`, the position from which its owner wants to hear of
// them all (asked again after each piece, and after each call or batch of calls, so it may only
// move on; with kItemsOnly it hears of items only):
// where the pass began, counted in the feed's whole flattened text from its first byte (0 with
// kItemsOnly), and the item it cut; returning false ends the chain. Items are views of the chain's
// buffer, valid until `pending` is flushed, which happens before the buffer changes and when the
// chain ends.
template <bool kItemsOnly = false, typename Watch, typename OnPass>
void RunChain(PassEngine& engine, TextFeed& feed, std::size_t piece, bool atTextStart,
              PendingItems& pending, Watch&& watch, OnPass&& onPass) {
  ChainBuffer chain(piece, atTextStart);
  // Where the owner wants to hear of every pass, in the buffer (0: everywhere in it). Kept in
  // buffer positions, so that the loop below costs passes that cut nothing no more than it must.
  std::size_t watchTail = 0;
  std::vector<std::size_t>* occurrences = PrepareFeed(engine, feed, !kItemsOnly);
  const auto rewatch = [&] { watchTail = chain.Relative(feed.GivenFrom(watch())); };
  rewatch();
  bool final = false;
  constexpr std::size_t kBatch = 64;
  PassEngine::BatchItem batch[kBatch];
  for (;;) {
    const std::string_view text = chain.view();
    const std::size_t before = chain.tail();
    const bool dropped = chain.tailDropped();
    // Passes that cut nothing and begin before watchTail are heard of by nobody: those and the
    // items go in batches where they can.
    std::size_t tail = before;
    std::size_t taken = 0;
    const std::size_t made =
        engine.Batch(text, tail, chain.atTextStart(), dropped,
                     kItemsOnly ? ~std::size_t{0} : watchTail, batch, kBatch, taken);
    if (taken > 0) {
      bool goesOn = true;
      for (std::size_t i = 0; i < made && goesOn; ++i) {
        const PassEngine::BatchItem& item = batch[i];
        const std::uint64_t passStart = kItemsOnly ? 0 : feed.WholeOf(chain.Absolute(item.before));
        goesOn = onPass(passStart, true, text.substr(item.first, item.last - item.first));
      }
      if (!goesOn) break;
      // Asked once for the whole batch: the place only moves on, and no pass of the batch began
      // after the one it had.
      if (made > 0) rewatch();
      chain.SetTail(tail);
      continue;
    }
    const PassOutcome pass = engine.Pass({text, before, final, chain.atTextStart(), dropped});
    if (pass.result == PassResult::kEnd) break;
    if (pass.result == PassResult::kNeedMore) {
      final = !NextPiece(engine, feed, chain, pending, before, !kItemsOnly, occurrences);
      rewatch();
      continue;
    }
    const bool isItem = pass.result == PassResult::kItem;
    // Passes that cut nothing are most of the work on texts dense with matches; the owner hears
    // of them only where it asked to.
    if (isItem || (!kItemsOnly && (before >= watchTail || dropped))) {
      const std::uint64_t passStart = kItemsOnly ? 0 : feed.WholeOf(chain.TailAbsolute());
      if (!onPass(passStart, isItem,
                  isItem ? text.substr(pass.first, pass.last - pass.first) : std::string_view())) {
        break;
      }
      rewatch();
    }
    chain.SetTail(pass.tail);
  }
  pending.Flush();
}

// The whole chain of one feed on one thread, every item into `found`; returns their count.
std::int64_t ScanChain(TextFeed& feed, const DelimitedRules& rules, std::size_t piece,
                       ResultList& found);

}  // namespace quav::detail
