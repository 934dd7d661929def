#include "engine/addresses/address_rules.h"

#include "engine/addresses/characters.h"

namespace quav::addresses {
namespace {

using detail::kAsciiClass;

constexpr std::size_t kMaxLocal = 64;
constexpr std::size_t kMaxDomain = 253;

enum class Kind { kLabel, kInvisible, kOther, kUndecodable };

// What kind of character of a domain begins at text[at], and its bytes in `length`.
Kind KindAt(std::string_view text, std::size_t at, std::size_t& length) {
  const auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) {
    length = 1;
    return (kAsciiClass[b] & detail::kDomain) != 0 ? Kind::kLabel : Kind::kOther;
  }
  char32_t cp;
  length = detail::DecodeAt(text, at, cp);
  if (length == 0) return Kind::kUndecodable;
  if (detail::IsAddressLetter(cp)) return Kind::kLabel;
  return detail::IsInvisible(cp) ? Kind::kInvisible : Kind::kOther;
}

// Appends `part` to `out` without its invisible characters (`part` is well-formed UTF-8 where it
// is not ASCII).
void AppendVisible(std::string_view part, std::string& out) {
  std::size_t i = 0;
  while (i < part.size()) {
    if (static_cast<unsigned char>(part[i]) < 0x80) {
      out.push_back(part[i++]);
      continue;
    }
    char32_t cp;
    const std::size_t length = detail::DecodeAt(part, i, cp);
    if (!detail::IsInvisible(cp)) out.append(part.substr(i, length));
    i += length;
  }
}

}  // namespace

bool AddressFinder::At(std::string_view text, std::size_t at, std::string& item) {
  // The run of local-part characters (and invisible ones) before the "@", walked back to what
  // bounds it.
  std::size_t run = at;
  bool invisible = false;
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
      if (detail::IsInvisible(cp)) {
        invisible = true;
      } else if (!detail::IsAddressLetter(cp)) {
        break;
      }
    }
    run -= length;
    if (at - run > kMaxLocal) return false;
  }
  item.clear();
  if (invisible) {
    AppendVisible(text.substr(run, at - run), item);
  } else {
    item.assign(text.data() + run, at - run);
  }
  std::size_t local = 0;
  while (local < item.size() &&
         (kAsciiClass[static_cast<unsigned char>(item[local])] & detail::kStrip) != 0)
    ++local;
  if (local == item.size() || item.back() == '.' || item.find("..", local) != std::string::npos)
    return false;
  item.erase(0, local);
  item.push_back('@');

  // The domain: labels, a dot taken only when a label character follows it, invisible
  // characters passed over up to kMaxDomain bytes from its start.
  const std::size_t domain = at + 1;
  std::size_t end = domain;  // just past its last label character
  std::size_t pos = domain;  // just past what has been passed over
  bool dot = false;          // a dot stands after the last label character
  invisible = false;
  while (pos < text.size()) {
    std::size_t length = 1;
    if (text[pos] == '.') {
      if (end == domain || dot) break;
      dot = true;
      ++pos;
      continue;
    }
    const Kind kind = KindAt(text, pos, length);
    if (kind == Kind::kLabel) {
      pos += length;
      end = pos;
      dot = false;
      if (end - domain > kMaxDomain) return false;
    } else if (kind == Kind::kInvisible && pos - domain < kMaxDomain) {
      pos += length;
      invisible = true;
    } else {
      if (kind == Kind::kUndecodable && !dot) return false;  // right after the domain
      break;
    }
  }
  if (end == domain || (!dot && pos < text.size() && text[pos] == '@')) return false;

  const std::string_view name = text.substr(domain, end - domain);
  if (!invisible) return domains_.LowerAndCheck(name, item);
  std::string visible;
  AppendVisible(name, visible);
  return domains_.LowerAndCheck(visible, item);
}

}  // namespace quav::addresses
