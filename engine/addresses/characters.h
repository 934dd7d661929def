// The characters an address is made of, byte by byte and as UTF-8. Internal to the address rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quav::addresses::detail {

// Classes of the ASCII bytes, as bits.
enum : std::uint8_t {
  kLocal = 1,   // may stand in a local part: letters, digits, the dot and the punctuation of
                // RFC 5322's atext except "=", "/", "!", "#" and "|", which text puts right
                // before an address far more often than an address holds them: "to=",
                // quoted-printable, markup attributes, the paths of web addresses
                // (".../list/python-dev@python.org"), bang paths ("host!user@"), anchors
  kStrip = 2,   // punctuation stripped from the front of a local part (every local byte but
                // letters, digits and "_")
  kDomain = 4,  // may stand in a label: letters, digits, "-"
};

inline constexpr std::array<std::uint8_t, 256> kAsciiClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[c] = kLocal | kDomain;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = kLocal | kDomain;
  for (int c = '0'; c <= '9'; ++c) table[c] = kLocal | kDomain;
  table['_'] = kLocal;
  for (const char c : std::string_view("$%&'*+-?^`{}~."))
    table[static_cast<unsigned char>(c)] = kLocal | kStrip;
  table['-'] |= kDomain;
  return table;
}();

inline bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The well-formed UTF-8 character of two to four bytes that begins at text[at], as its code point
// and length; 0 when the bytes there are not one (the byte at `at` is then undecodable). Reads no
// further than text's end.
std::size_t DecodeAt(std::string_view text, std::size_t at, char32_t& cp);

// The same for the character that ends just before text[end] (end >= 1, text[end - 1] >= 0x80);
// 0 when text[end - 1] is not the last byte of a well-formed character.
std::size_t DecodeBefore(std::string_view text, std::size_t end, char32_t& cp);

// Whether a non-ASCII character counts as a letter of an address: Unicode letters, marks and
// digits. Other characters (no-break space, dashes, guillemets, symbols) are punctuation around
// it.
bool IsAddressLetter(char32_t cp);

// Whether a character is one of those that show nothing and are no part of an address, passed
// over where they stand in one: the soft hyphen U+00AD, the Arabic letter mark U+061C, the
// Mongolian vowel separator U+180E, U+200B to U+200F (zero-width space, non-joiner and joiner,
// the left-to-right and right-to-left marks), the bidi embeddings and overrides U+202A to U+202E,
// the word joiner and invisible operators U+2060 to U+2064, the bidi isolates and the deprecated
// format characters U+2066 to U+206F, and the zero-width no-break space (byte order mark) U+FEFF.
bool IsInvisible(char32_t cp);

}  // namespace quav::addresses::detail
