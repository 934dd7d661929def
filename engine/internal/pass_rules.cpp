/*
 * Wraps the delimited rules as a rule set: each member hands the stored rules to a free function,
 * ScanChain for one feed and ScanInStretches for a file split over threads, with the job's
 * descriptor, bounds, part count and progress.
 */
#include "engine/internal/pass_rules.h"

#include <algorithm>

#include "engine/internal/pass_chain.h"
#include "engine/internal/split_scan.h"

namespace quav::detail {

PassRules::PassRules(const DelimitedRules& rules) : rules_(rules) {}

// An empty search word gives no item, so the input is never read.
bool PassRules::FindsNothing() const {
  return rules_.settings().SearchWord.empty();
}

std::size_t PassRules::StretchesFor(std::uint64_t length, unsigned threads) const {
  return PartsFor(length, threads, rules_.settings());
}

std::int64_t PassRules::ScanFeed(TextFeed& feed, std::size_t piece, ResultList& found) const {
  return ScanChain(feed, rules_, piece, found);
}

bool PassRules::ScanStretches(const StretchJob& job, ResultList& found, std::int64_t& count) const {
  return ScanInStretches(job.fd, job.begin, job.end, job.parts, rules_, job.piece, job.progress,
                         found, count);
}

}  // namespace quav::detail
