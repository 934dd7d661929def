#include "engine/addresses/address_rules.h"

#include "engine/addresses/characters.h"

namespace quav::addresses {
namespace {

using detail::kAsciiClass;

constexpr std::size_t kMaxLocal = 64;
constexpr std::size_t kMaxDomain = 253;

// Whether a domain label character begins at text[at]; `length` its bytes. `undecodable` is set
// when the bytes there are not UTF-8.
bool LabelCharAt(std::string_view text, std::size_t at, std::size_t& length, bool& undecodable) {
  const auto b = static_cast<unsigned char>(text[at]);
  undecodable = false;
  if (b < 0x80) {
    length = 1;
    return (kAsciiClass[b] & detail::kDomain) != 0;
  }
  char32_t cp;
  length = detail::DecodeAt(text, at, cp);
  undecodable = length == 0;
  return length != 0 && detail::IsAddressLetter(cp);
}

}  // namespace

bool AddressFinder::At(std::string_view text, std::size_t at, std::string& item) {
  // The run of local-part characters before the "@", walked back to what bounds it.
  std::size_t run = at;
  while (run > 0) {
    const auto b = static_cast<unsigned char>(text[run - 1]);
    std::size_t length = 1;
    if (b < 0x80) {
      if ((kAsciiClass[b] & detail::kLocal) == 0) {
        if (b == '@') return false;
        break;
      }
    } else {
      char32_t cp;
      length = detail::DecodeBefore(text, run, cp);
      if (length == 0) return false;  // an undecodable byte touches the run
      if (!detail::IsAddressLetter(cp)) break;
    }
    run -= length;
    if (at - run > kMaxLocal) return false;
  }
  std::size_t local = run;
  while (local < at && (kAsciiClass[static_cast<unsigned char>(text[local])] & detail::kStrip) != 0)
    ++local;
  if (local == at || text[at - 1] == '.') return false;
  for (std::size_t i = local + 1; i < at; ++i) {
    if (text[i] == '.' && text[i - 1] == '.') return false;
  }

  // The domain: labels, each dot taken only when a label character follows it.
  const std::size_t domain = at + 1;
  std::size_t end = domain;
  bool undecodable = false;
  std::size_t length = 0;
  while (end < text.size()) {
    if (text[end] == '.' && end > domain) {
      if (end + 1 >= text.size() || !LabelCharAt(text, end + 1, length, undecodable)) break;
      end += 1 + length;
    } else if (LabelCharAt(text, end, length, undecodable)) {
      end += length;
    } else {
      if (undecodable) return false;  // right after the domain
      break;
    }
    if (end - domain > kMaxDomain) return false;
  }
  if (end == domain || (end < text.size() && text[end] == '@')) return false;

  item.assign(text.data() + local, at + 1 - local);
  return domains_.LowerAndCheck(text.substr(domain, end - domain), item);
}

}  // namespace quav::addresses
