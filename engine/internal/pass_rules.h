// The delimited-string rules as a rule set: the passes of the pass engine, chained over the text
// (each pass starts where the one before left the tail), on several threads through the meeting
// of chains (split_scan.h). Internal to the engine.
#pragma once

#include "engine/internal/rule_set.h"
#include "engine/scan_settings.h"

namespace quav::detail {

class PassRules final : public RuleSet {
 public:
  explicit PassRules(const DelimitedRules& rules);

  bool FindsNothing() const override;
  bool ReadsRawBytes() const override { return false; }
  std::size_t StretchesFor(std::uint64_t length, unsigned threads) const override;
  std::int64_t ScanFeed(TextFeed& feed, std::size_t piece, ResultList& found) const override;
  bool ScanStretches(const StretchJob& job, ResultList& found, std::int64_t& count) const override;

 private:
  DelimitedRules rules_;
};

}  // namespace quav::detail
