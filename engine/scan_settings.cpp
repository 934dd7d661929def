#include "engine/scan_settings.h"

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

}  // namespace quav
