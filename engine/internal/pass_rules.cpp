#include "engine/internal/pass_rules.h"

#include <algorithm>

#include "engine/internal/pass_chain.h"
#include "engine/internal/split_scan.h"

namespace quav::detail {

PassRules::PassRules(const TScanSettings& settings, const KeyArray& keys, int keyCount)
    : settings_(settings), keys_(keys), keyCount_(std::clamp(keyCount, 0, kMaxKeys)) {}

bool PassRules::FindsNothing() const {
  return settings_.SearchWord.empty();
}

std::size_t PassRules::StretchesFor(std::uint64_t length, unsigned threads) const {
  return PartsFor(length, threads, settings_);
}

std::int64_t PassRules::ScanFeed(TextFeed& feed, std::size_t piece, ResultList& found) const {
  return ScanChain(feed, settings_, keys_, keyCount_, piece, found);
}

bool PassRules::ScanStretches(const StretchJob& job, ResultList& found, std::int64_t& count) const {
  return ScanInStretches(job.fd, job.begin, job.end, job.parts, settings_, keys_, keyCount_,
                         job.piece, job.progress, found, count);
}

}  // namespace quav::detail
