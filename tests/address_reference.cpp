#include "address_reference.h"

#include <idn2.h>
#include <libpsl.h>
#include <unicase.h>
#include <unictype.h>

#include <cstdlib>
#include <string_view>

namespace quav::plain {
namespace {

struct Char {
  std::size_t begin;  // its bytes in the text
  std::size_t size;
  char32_t cp;
  bool valid;  // false: a byte that is not part of well-formed UTF-8
};

// Decodes the text front to back; each byte that does not begin a well-formed sequence is one
// invalid character.
std::vector<Char> Decode(const std::string& text) {
  std::vector<Char> chars;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      chars.push_back({i, 1, b, true});
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b >= 0xC0 && b < 0xE0) {
      need = 1, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b < 0xF0) {
      need = 2, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b < 0xF8) {
      need = 3, cp = b & 0x07, min = 0x10000;
    }
    bool ok = need > 0;
    for (int k = 1; ok && k <= need; ++k) {
      if (i + k >= text.size()) {
        ok = false;
        break;
      }
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      chars.push_back({i, static_cast<std::size_t>(need) + 1, cp, true});
      i += need + 1;
    } else {
      chars.push_back({i, 1, b, false});
      ++i;
    }
  }
  return chars;
}

bool IsLetter(const Char& c) {
  return c.valid && c.cp >= 0x80 &&
         uc_is_general_category_withtable(
             c.cp, UC_CATEGORY_MASK_L | UC_CATEGORY_MASK_M | UC_CATEGORY_MASK_N);
}
bool IsAsciiLetterOrDigit(const Char& c) {
  return (c.cp >= 'a' && c.cp <= 'z') || (c.cp >= 'A' && c.cp <= 'Z') ||
         (c.cp >= '0' && c.cp <= '9');
}
bool IsLocalPunctuation(const Char& c) {
  return c.cp < 0x80 &&
         std::string_view("$%&'*+-?^`{}~.").find(static_cast<char>(c.cp)) != std::string_view::npos;
}
bool IsLocal(const Char& c) {
  return IsAsciiLetterOrDigit(c) || c.cp == '_' || IsLocalPunctuation(c) || IsLetter(c);
}
bool IsLabel(const Char& c) {
  return IsAsciiLetterOrDigit(c) || c.cp == '-' || IsLetter(c);
}

std::string Bytes(const std::string& text, const std::vector<Char>& chars, std::size_t first,
                  std::size_t last) {
  if (first >= last) return {};
  return text.substr(chars[first].begin,
                     chars[last - 1].begin + chars[last - 1].size - chars[first].begin);
}

bool GoodLabels(const std::string& ascii) {
  std::string label;
  for (std::size_t i = 0; i <= ascii.size(); ++i) {
    if (i == ascii.size() || ascii[i] == '.') {
      if (label.empty() || label.size() > 63 || label[0] == '-' || label.back() == '-')
        return false;
      label.clear();
    } else {
      label += ascii[i];
    }
  }
  return true;
}

// The domain in lower case, and whether it is one an address can have.
bool Domain(const std::string& domain, std::string& lower) {
  std::size_t n = 0;
  std::uint8_t* l = u8_tolower(reinterpret_cast<const std::uint8_t*>(domain.data()), domain.size(),
                               nullptr, nullptr, nullptr, &n);
  lower.assign(reinterpret_cast<const char*>(l), n);
  std::free(l);
  std::string ascii = lower;
  for (const char c : lower) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      char* out = nullptr;
      if (idn2_to_ascii_8z(lower.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK)
        return false;
      ascii = out;
      idn2_free(out);
      break;
    }
  }
  if (!GoodLabels(ascii)) return false;
  static psl_ctx_t* const list = psl_latest(nullptr);
  const std::size_t dot = ascii.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string top = ascii.substr(dot + 1);
  return psl_is_public_suffix2(list, top.c_str(), PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE) &&
         !psl_is_public_suffix2(list, ascii.c_str(), PSL_TYPE_ICANN);
}

}  // namespace

std::vector<std::string> Addresses(const std::string& text) {
  const std::vector<Char> chars = Decode(text);
  std::vector<std::string> found;
  for (std::size_t a = 0; a < chars.size(); ++a) {
    if (chars[a].cp != '@' || !chars[a].valid) continue;

    // The local part: the run of local characters before the "@".
    std::size_t first = a;
    while (first > 0 && IsLocal(chars[first - 1])) --first;
    if (first > 0 && (!chars[first - 1].valid || chars[first - 1].cp == '@')) continue;
    if (Bytes(text, chars, first, a).size() > 64) continue;
    while (first < a && IsLocalPunctuation(chars[first])) ++first;
    const std::string local = Bytes(text, chars, first, a);
    if (local.empty() || local.back() == '.' || local.find("..") != std::string::npos) continue;

    // The domain: label characters and the dots between them.
    std::size_t last = a + 1;
    while (last < chars.size()) {
      if (IsLabel(chars[last])) {
        ++last;
      } else if (chars[last].cp == '.' && last > a + 1 && last + 1 < chars.size() &&
                 IsLabel(chars[last + 1])) {
        ++last;
      } else {
        break;
      }
    }
    if (last == a + 1) continue;
    if (last < chars.size() && (!chars[last].valid || chars[last].cp == '@')) continue;
    const std::string domain = Bytes(text, chars, a + 1, last);
    if (domain.size() > 253) continue;
    std::string lower;
    if (!Domain(domain, lower)) continue;
    found.push_back(local + "@" + lower);
  }
  return found;
}

}  // namespace quav::plain
