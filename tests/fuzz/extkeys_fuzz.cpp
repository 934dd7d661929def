// Fuzzes the split of the terminator text against a plain split at every ';'.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/scan_settings.h"

// Checks ExtKeys against a plain split of the whole input at every ';', where inner empty pieces
// count but an empty last piece does not. Only the first ten pieces are kept, so the count must be
// at most ten and truncated must be set exactly when there are more. Each kept piece must match
// its key, and every later key must still read "untouched".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  if (!text.empty()) {
    std::string piece;
    for (const char c : text) {
      if (c == ';') {
        pieces.push_back(piece);
        piece.clear();
      } else {
        piece += c;
      }
    }
    if (!piece.empty()) pieces.push_back(piece);
  }
  quav::KeyArray keys;
  keys.fill("untouched");
  const quav::ExtKeysResult result = quav::ExtKeys(text, keys);
  const std::size_t kept = pieces.size() < 10 ? pieces.size() : 10;
  if (result.count != static_cast<int>(kept) || result.truncated != (pieces.size() > 10)) {
    std::abort();
  }
  for (std::size_t i = 0; i < 10; ++i) {
    if (keys[i] != (i < kept ? pieces[i] : std::string("untouched"))) std::abort();
  }
  return 0;
}
