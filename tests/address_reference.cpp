#include "address_reference.h"

#include <idn2.h>
#include <libpsl.h>
#include <unicase.h>
#include <unictype.h>

#include <cstdlib>
#include <fstream>
#include <set>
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
// The characters that show nothing, no part of an address.
bool IsInvisible(const Char& c) {
  static const std::set<char32_t> kInvisible = {
      0x00AD, 0x061C, 0x180E, 0x200B, 0x200C, 0x200D, 0x200E, 0x200F, 0x202A, 0x202B,
      0x202C, 0x202D, 0x202E, 0x2060, 0x2061, 0x2062, 0x2063, 0x2064, 0x2066, 0x2067,
      0x2068, 0x2069, 0x206A, 0x206B, 0x206C, 0x206D, 0x206E, 0x206F, 0xFEFF};
  return c.valid && kInvisible.count(c.cp) != 0;
}
bool IsLocal(const Char& c) {
  return IsAsciiLetterOrDigit(c) || c.cp == '_' || IsLocalPunctuation(c) || IsLetter(c);
}
bool IsLabel(const Char& c) {
  return IsAsciiLetterOrDigit(c) || c.cp == '-' || IsLetter(c);
}

// The bytes of chars[first, last) as they stand in the text.
std::size_t Span(const std::vector<Char>& chars, std::size_t first, std::size_t last) {
  if (first >= last) return 0;
  return chars[last - 1].begin + chars[last - 1].size - chars[first].begin;
}

// The characters [first, last) without the invisible ones.
std::string Visible(const std::string& text, const std::vector<Char>& chars, std::size_t first,
                    std::size_t last) {
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (!IsInvisible(chars[i])) out += text.substr(chars[i].begin, chars[i].size);
  }
  return out;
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

// Whether `top` (ASCII) is the last label of a rule of the ICANN section of Debian's list.
bool TopLevel(const std::string& top) {
  static const std::set<std::string> tops = [] {
    std::set<std::string> found;
    std::ifstream list("/usr/share/publicsuffix/public_suffix_list.dat");
    bool icann = false;
    std::string line;
    while (std::getline(list, line)) {
      if (line == "// ===BEGIN ICANN DOMAINS===") icann = true;
      if (line == "// ===END ICANN DOMAINS===") icann = false;
      if (!icann || line.empty() || line.rfind("//", 0) == 0) continue;
      std::string label = line.substr(line.rfind('.') + 1);
      if (label[0] == '!') label = label.substr(1);
      char* ascii = nullptr;
      if (idn2_to_ascii_8z(label.c_str(), &ascii, 0) != IDN2_OK) continue;
      found.insert(ascii);
      idn2_free(ascii);
    }
    return found;
  }();
  return tops.count(top) != 0;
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
  return TopLevel(ascii.substr(dot + 1)) &&
         !psl_is_public_suffix2(list, ascii.c_str(), PSL_TYPE_ICANN);
}

}  // namespace

std::vector<std::string> Addresses(const std::string& text) {
  const std::vector<Char> chars = Decode(text);
  std::vector<std::string> found;
  for (std::size_t a = 0; a < chars.size(); ++a) {
    if (chars[a].cp != '@' || !chars[a].valid) continue;

    // The local part: the run of local (and invisible) characters before the "@", the
    // punctuation at its front left out.
    std::size_t first = a;
    while (first > 0 && (IsLocal(chars[first - 1]) || IsInvisible(chars[first - 1]))) --first;
    if (first > 0 && (!chars[first - 1].valid || chars[first - 1].cp == '@')) continue;
    if (Span(chars, first, a) > 64) continue;
    std::string local = Visible(text, chars, first, a);
    while (!local.empty() && IsLocalPunctuation({0, 1, static_cast<char32_t>(local[0]), true}))
      local.erase(0, 1);
    if (local.empty() || local.back() == '.' || local.find("..") != std::string::npos) continue;

    // The domain: label characters, a dot between two of them, and invisible characters that
    // begin less than 253 bytes after the "@".
    const std::size_t begin = chars[a].begin + 1;
    std::size_t last = a + 1;  // past its last label character
    std::size_t next = a + 1;
    bool dot = false;
    while (next < chars.size()) {
      const Char& c = chars[next];
      if (IsLabel(c)) {
        last = ++next;
        dot = false;
      } else if (c.cp == '.' && last > a + 1 && !dot) {
        dot = true;
        ++next;
      } else if (IsInvisible(c) && c.begin - begin < 253) {
        ++next;
      } else {
        break;
      }
    }
    if (last == a + 1) continue;
    if (!dot && next < chars.size() && (!chars[next].valid || chars[next].cp == '@')) continue;
    if (Span(chars, a + 1, last) > 253) continue;
    const std::string domain = Visible(text, chars, a + 1, last);
    std::string lower;
    if (!Domain(domain, lower)) continue;
    found.push_back(local + "@" + lower);
  }
  return found;
}

}  // namespace quav::plain
