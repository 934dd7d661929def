/*
 * Builds a ScanRules from defaults, settings, delimited rules or any rule set, each kept behind
 * one shared pointer that copies share.
 */
#include "engine/scan_rules.h"

#include <utility>

#include "engine/internal/pass_rules.h"

namespace quav {

ScanRules::ScanRules() : ScanRules(TScanSettings{}) {}

ScanRules::ScanRules(const DelimitedRules& rules)
    : rules_(std::make_shared<detail::PassRules>(rules)) {}

// Settings first become DelimitedRules, which splits Terminators into keys.
ScanRules::ScanRules(const TScanSettings& settings) : ScanRules(DelimitedRules(settings)) {}

ScanRules::ScanRules(std::shared_ptr<const detail::RuleSet> rules) : rules_(std::move(rules)) {}

InputWants ScanRules::wants() const {
  return rules_->Wants();
}

}  // namespace quav
