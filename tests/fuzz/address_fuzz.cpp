// Fuzzes the address rules: the engine, fed in pieces and cut into stretches as threads cut a
// file, must find exactly the addresses the plain statement of the rules finds. The piece size
// and the place of the cut come from the first bytes of the input, the text from the rest.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "address_reference.h"
#include "engine/addresses/address_rules.h"
#include "engine/addresses/address_stream.h"
#include "engine/result_list.h"
#include "engine/stream_scan.h"
#include "engine/utf8.h"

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

// UTF-16LE in UTF-8, plainly: one code unit after the other, a pair of surrogates one character,
// and a surrogate without its pair or a lone last byte the byte 0xFF.
std::string PlainUtf16(const std::string& bytes) {
  std::string out;
  const auto put = [&](char32_t cp) { quav::AppendUtf8(cp, out); };
  std::vector<char32_t> units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<unsigned char>(bytes[i]) |
                    static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += '\xFF';
    } else {
      put(u);
    }
  }
  if (bytes.size() % 2 == 1) out += '\xFF';
  return out;
}

// The text saved as UTF-16LE with its byte order mark, read by the streaming scan.
std::vector<std::string> ScanUtf16(const std::string& text, std::size_t pieceSize) {
  static const int fd = memfd_create("address_fuzz", 0);
  const std::string bytes = "\xFF\xFE" + text;
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      lseek(fd, 0, SEEK_SET) != 0)
    std::abort();
  quav::ResultList list;
  quav::StreamOptions options;
  options.pieceSize = pieceSize;
  quav::ScanDescriptor(fd, quav::addresses::AddressRules(), list, options);
  std::vector<std::string> items;
  list.ForEach([&](std::string_view item) { items.emplace_back(item); });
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
  // The same bytes taken for UTF-16 text.
  std::vector<std::string> expected = quav::plain::Addresses(PlainUtf16(text));
  std::vector<std::string> found = ScanUtf16(text, pieceSize);
  std::sort(expected.begin(), expected.end());
  std::sort(found.begin(), found.end());
  if (found != expected) std::abort();
  return 0;
}
