#include "engine/scan_settings.h"

#include <algorithm>
#include <charconv>

namespace quav {

ExtKeysResult ExtKeys(std::string_view text, KeyArray& keys) {
  ExtKeysResult result;
  if (text.empty()) return result;
  std::string_view rest = text;
  for (;;) {
    const auto semicolon = rest.find(';');
    const bool found = semicolon != std::string_view::npos;
    // Past the last separator an empty rest adds nothing; before one, even an empty piece counts.
    if (found || !rest.empty()) {
      if (result.count < kMaxKeys) {
        keys[result.count] = std::string(rest.substr(0, semicolon));
        ++result.count;
      } else {
        result.truncated = true;
        break;
      }
    }
    if (!found) break;
    rest.remove_prefix(semicolon + 1);
  }
  return result;
}

std::optional<std::int32_t> ParseWholeNumber(std::string_view text) {
  // from_chars takes a '-' of its own but no '+', and no second sign after either.
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

DelimitedRules::DelimitedRules(const TScanSettings& settings, const KeyArray& keys, int keyCount)
    : settings_(settings), keys_(keys), keyCount_(std::clamp(keyCount, 0, kMaxKeys)) {}

DelimitedRules::DelimitedRules(const TScanSettings& settings)
    : settings_(settings), keyCount_(ExtKeys(settings.Terminators, keys_).count) {}

}  // namespace quav
