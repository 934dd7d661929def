// Fuzzes the address rules: the engine, fed in pieces and cut into stretches as threads cut a
// file, must find exactly the addresses the plain statement of the rules finds. The piece size
// and the place of the cut come from the first bytes of the input, the text from the rest.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "address_reference.h"
#include "engine/addresses/address_stream.h"

namespace {

using quav::addresses::AddressStream;

std::vector<std::string> Scan(const std::string& text, std::size_t pieceSize, std::size_t from,
                              std::size_t to) {
  std::vector<std::string> items;
  const auto sink = [&](std::string_view item) { items.emplace_back(item); };
  const std::size_t fedFrom =
      from > quav::addresses::kLookBack ? from - quav::addresses::kLookBack : 0;
  const std::size_t fedTo = std::min(text.size(), to + quav::addresses::kLookAhead);
  AddressStream stream(fedFrom, from, to);
  for (std::size_t at = fedFrom; at < fedTo; at += pieceSize)
    stream.Feed(std::string_view(text).substr(at, std::min(pieceSize, fedTo - at)), sink);
  stream.Finish(sink);
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t pieceSize = data[0] % 16 + 1;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t cut = text.empty() ? 0 : data[1] * text.size() / 255;
  std::vector<std::string> items = Scan(text, pieceSize, 0, cut);
  const std::vector<std::string> rest = Scan(text, pieceSize, cut, text.size());
  items.insert(items.end(), rest.begin(), rest.end());
  if (items != quav::plain::Addresses(text)) std::abort();
  return 0;
}
