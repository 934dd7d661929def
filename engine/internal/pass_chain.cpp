#include "engine/internal/pass_chain.h"

namespace quav::detail {

std::int64_t ScanChain(TextFeed& feed, const TScanSettings& settings, const KeyArray& keys,
                       int keyCount, std::size_t piece, ResultList& found) {
  PassEngine engine(settings, keys, keyCount);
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
