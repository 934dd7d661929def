// The rules of one scan, compiled once from the front end's settings and handed to the streaming
// scan and the inputs layer as one value.
#pragma once

#include <memory>

#include "engine/scan_settings.h"

namespace quav {

namespace detail {
class RuleSet;
}  // namespace detail

// What a rule set asks of the inputs it is given, beyond their bytes. The readers of structured
// inputs (mail) follow it; a plain text is read the same whatever it says.
//   addressHeaders    false  the address headers of mail parsed into bare addresses, one a line,
//                            and left out of the header block (the rules then see each once)
//   itemsWithinLines  false  no item ever spans a line break: the texts of a document (a
//                            message's headers and parts) may be scanned as one, each ended by a
//                            line break, which gives the same items as one scan per text
struct InputWants {
  bool addressHeaders = false;
  bool itemsWithinLines = false;
};

// Which items a scan cuts out of a text. Made once per scan, before the first input is opened;
// immutable, cheap to copy (copies share one compiled rule set) and safe to use from any number
// of threads at once.
//
// Example: ScanRules rules(settings); ScanFile(name, rules, list);
class ScanRules {
 public:
  // The delimited-string rules with the default settings (see TScanSettings).
  ScanRules();
  // The delimited-string rules (see DelimitedRules).
  explicit ScanRules(const DelimitedRules& rules);
  // The same with the terminators that ExtKeys splits from settings.Terminators.
  explicit ScanRules(const TScanSettings& settings);
  // Any other rule set (see engine/internal/rule_set.h for how one plugs in).
  explicit ScanRules(std::shared_ptr<const detail::RuleSet> rules);

  // What these rules ask of the inputs (see InputWants).
  InputWants wants() const;

  // For the engine.
  const detail::RuleSet& set() const { return *rules_; }

 private:
  std::shared_ptr<const detail::RuleSet> rules_;
};

}  // namespace quav
