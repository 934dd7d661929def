#include "engine/scan_rules.h"

#include <utility>

#include "engine/internal/pass_rules.h"

namespace quav {

ScanRules::ScanRules() : ScanRules(TScanSettings{}) {}

ScanRules::ScanRules(const TScanSettings& settings, const KeyArray& keys, int keyCount)
    : rules_(std::make_shared<detail::PassRules>(settings, keys, keyCount)) {}

ScanRules::ScanRules(const TScanSettings& settings) {
  KeyArray keys;
  const int count = ExtKeys(settings.Terminators, keys).count;
  rules_ = std::make_shared<detail::PassRules>(settings, keys, count);
}

ScanRules::ScanRules(std::shared_ptr<const detail::RuleSet> rules) : rules_(std::move(rules)) {}

InputWants ScanRules::wants() const {
  return rules_->Wants();
}

}  // namespace quav
