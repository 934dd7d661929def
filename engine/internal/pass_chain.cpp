#include "engine/internal/pass_chain.h"

namespace quav::detail {

std::vector<std::size_t>* PrepareFeed(PassEngine& engine, TextFeed& feed, bool positions) {
  std::vector<std::size_t>* occurrences = engine.ListOccurrences();
  if (occurrences != nullptr) feed.ListMarks(engine.SearchByte(), occurrences);
  char start = ' ';
  std::size_t back = 0;
  std::size_t ahead = 0;
  if (engine.ReadsAround(start, back, ahead)) {
    feed.FlattenAround(engine.SearchByte(), start, back, ahead, positions);
  }
  return occurrences;
}

bool NextPiece(PassEngine& engine, TextFeed& feed, ChainBuffer& chain, PendingItems& pending,
               std::size_t before, bool positions, std::vector<std::size_t>*& occurrences) {
  pending.Flush();
  if (chain.Full()) {
    const std::size_t gone =
        chain.KeepFrom(engine.KeepFrom(chain.view(), chain.atTextStart(), before));
    if (gone > 0) engine.Rebase(gone);
    chain.MakeRoom();
  }
  // The map of positions needs no more than the chain's tail can still ask for.
  if (positions) feed.WholeOf(chain.TailAbsolute());
  const bool more = feed.Append(chain.text(), chain.piece());
  // The list holds the places not yet passed, eight bytes each. Where they lie thick (a text dense
  // with the word, or a window that reaches the end of the text, which keeps them all with the
  // text) searching costs less memory than listing, and no more time.
  if (occurrences != nullptr &&
      occurrences->size() > std::max(chain.view().size() / 8, ListedAtMost(kListedAtMost))) {
    feed.ListMarks('\0', nullptr);
    engine.StopListing();
    occurrences = nullptr;
  }
  return more;
}

std::int64_t ScanChain(TextFeed& feed, const DelimitedRules& rules, std::size_t piece,
                       ResultList& found) {
  PassEngine engine(rules);
  PendingItems pending(found);
  std::int64_t count = 0;
  RunChain<true>(
      engine, feed, piece, true, pending, [] { return ~std::uint64_t{0}; },
      [&](std::uint64_t, bool isItem, std::string_view item) {
        if (isItem) {
          pending.Add(item);
          ++count;
        }
        return true;
      });
  return count;
}

}  // namespace quav::detail
