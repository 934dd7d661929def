// Whether a domain, as an address has it, is one: the checks that need the public suffix list and
// the rules of internationalised names. Internal to the address rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quav::addresses::detail {

// Writes `domain` (labels joined by single dots, as the text has them) in lower case onto the end
// of `out`, and tells whether it is a domain an address can have:
// - its ASCII form (internationalised labels converted by IDNA 2008 with the UTS 46 mapping,
//   libidn2) has labels of 1 to 63 bytes that neither begin nor end with "-";
// - its last label is a top-level domain of the public suffix list's ICANN section (the list of
//   Debian's publicsuffix package, or libpsl's own if that one is missing): a rule of its own, or
//   the last label of any rule ("za", which has only "ac.za", "co.za" ...); and the domain is
//   not itself a public suffix: at least one label stands before the suffix, as in
//   "example.co.uk" and not "co.uk".
// Not thread-safe: each thread has its own, which remembers the last few thousand domains it was
// asked about, as libpsl takes about a microsecond for each question.
class DomainCheck {
 public:
  DomainCheck();
  bool LowerAndCheck(std::string_view domain, std::string& out);

 private:
  struct Entry {
    std::string lower;  // the lower-case domain, or empty for an unused entry
    bool valid = false;
  };
  std::vector<Entry> cache_;
};

}  // namespace quav::addresses::detail
