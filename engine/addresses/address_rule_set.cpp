#include <cstring>
#include <memory>
#include <string>

#include "engine/addresses/address_rules.h"
#include "engine/internal/overlap_scan.h"

namespace quav::addresses {
namespace {

// One stretch's scan: every "@" of its range, each decided on the bytes around it.
class AddressScan : public quav::detail::WindowScan {
 public:
  std::int64_t Scan(const quav::detail::Window& window, ResultList& found) override {
    const std::string_view text = window.text;
    std::size_t next = static_cast<std::size_t>(window.from - window.start);
    const std::size_t end = static_cast<std::size_t>(window.to - window.start);
    std::int64_t count = 0;
    while (next < end) {
      const void* hit = std::memchr(text.data() + next, '@', end - next);
      if (hit == nullptr) break;
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      if (finder_.At(text, at, item_)) {
        found.Add(item_);
        ++count;
      }
      next = at + 1;
    }
    return count;
  }

 private:
  AddressFinder finder_;
  std::string item_;
};

class AddressRuleSet : public quav::detail::OverlapRuleSet {
 public:
  bool FindsNothing() const override { return false; }
  // An address never spans a line break, and one out of a header is best read by a mail parser.
  InputWants Wants() const override { return {.addressHeaders = true, .itemsWithinLines = true}; }
  std::size_t Reach() const override { return std::max(kLookBack, kLookAhead); }
  std::unique_ptr<quav::detail::WindowScan> NewScan() const override {
    return std::make_unique<AddressScan>();
  }
};

}  // namespace

ScanRules AddressRules() {
  return ScanRules(std::make_shared<const AddressRuleSet>());
}

}  // namespace quav::addresses
