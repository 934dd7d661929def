// UTF-16 texts as the rules read them: the byte order marks, the guess for texts without one, and
// the two conversions, whole and cut into pieces of every size.
#include "engine/internal/utf16.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using quav::detail::Utf16Decoder;
using quav::detail::Utf16Order;

// Writes each UTF-16 unit as two bytes, low byte first; for example u'é' (0x00E9) becomes the
// bytes E9 00.
std::string Le(std::u16string_view text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}
// The same units, high byte first, so u'é' becomes 00 E9.
std::string Be(std::u16string_view text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit >> 8));
    bytes.push_back(static_cast<char>(unit & 0xFF));
  }
  return bytes;
}

// Feeds the bytes in pieces of `piece` bytes, the last one possibly shorter: 7 bytes with piece 3
// arrive as 3, 3 and 1. Finish is called after the last piece, so whatever is still pending, such
// as the odd trailing byte of the last check below, is still output.
std::string Decoded(const std::string& bytes, Utf16Order order, Utf16Decoder::Target target,
                    std::size_t piece) {
  Utf16Decoder decoder(order, target);
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += piece)
    decoder.Decode(bytes.data() + at, std::min(piece, bytes.size() - at), out);
  decoder.Finish(out);
  return out;
}

TEST(Utf16, Conversions) {
  using Target = Utf16Decoder::Target;
  // singleByte keeps CR, LF and the characters from space to 'z', and turns every other character
  // into one space; a surrogate pair counts as one character. utf8 keeps every character, and each
  // surrogate without its partner becomes the byte 0xFF.
  const struct {
    const char* name;
    std::u16string text;
    std::string singleByte;
    std::string utf8;
  } cases[] = {
      {"ASCII and line breaks", u"Mail: a@x.org\r\nz{|}~", "Mail: a@x.org\r\nz    ",
       "Mail: a@x.org\r\nz{|}~"},
      {"accented letters", u"Città müller@x.de", "Citt  m ller@x.de", "Città müller@x.de"},
      {"a pair of surrogates is one character", u"a\U0001F600b", "a b",
       "a\xF0\x9F\x98\x80"
       "b"},
      {"surrogates without their pair",
       std::u16string(u"a") + char16_t{0xD800} + u"b" + char16_t{0xDC00}, "a b ",
       "a\xFF"
       "b\xFF"},
      {"a first surrogate at the end", std::u16string(u"a") + char16_t{0xDBFF}, "a ", "a\xFF"},
      {"control characters and Ctrl-Z",
       std::u16string(u"a\tb\x1A"
                      u"c\0d",
                      7),
       "a b c d",
       std::string("a\tb\x1A"
                   "c\0d",
                   7)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    for (const Utf16Order order : {Utf16Order::kLittleEndian, Utf16Order::kBigEndian}) {
      const std::string bytes = order == Utf16Order::kLittleEndian ? Le(row.text) : Be(row.text);
      // Every piece size from one byte to the whole text, so a cut falls between the two bytes of
      // a unit and between the two units of a pair; with piece 1 the emoji arrives as four
      // separate bytes.
      for (std::size_t piece = 1; piece <= bytes.size(); ++piece) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(Decoded(bytes, order, Target::kSingleByte, piece), row.singleByte);
        EXPECT_EQ(Decoded(bytes, order, Target::kUtf8, piece), row.utf8);
      }
    }
  }
  // An odd byte at the end is not a character.
  EXPECT_EQ(Decoded(Le(u"ab") + "c", Utf16Order::kLittleEndian, Target::kUtf8, 1), "ab\xFF");
}

TEST(Utf16, ByteOrderMarksAndGuesses) {
  const struct {
    const char* name;
    std::string first;
    std::size_t length;
    bool utf16;
    Utf16Order order;
    bool looksLikeUtf16;
  } cases[] = {
      {"UTF-16 LE", "\xFF\xFE" + Le(u"a@x.org"), 2, true, Utf16Order::kLittleEndian, false},
      {"UTF-16 BE", "\xFE\xFF" + Be(u"a@x.org"), 2, true, Utf16Order::kBigEndian, false},
      {"UTF-8",
       "\xEF\xBB\xBF"
       "a@x.org",
       3, false, Utf16Order::kLittleEndian, false},
      {"no mark, LE", Le(u"Mario <mario@example.org>"), 0, false, Utf16Order::kLittleEndian, true},
      {"no mark, BE", Be(u"Mario <mario@example.org>"), 0, false, Utf16Order::kBigEndian, true},
      {"too short to tell", Le(u"a@x.org"), 0, false, Utf16Order::kLittleEndian, false},
      {"plain text", "Mario <mario@example.org>", 0, false, Utf16Order::kLittleEndian, false},
      {"zeros only", std::string(32, '\0'), 0, false, Utf16Order::kLittleEndian, false},
      {"a lone zero", "abcdefgh\0ijklmnopqrstu", 0, false, Utf16Order::kLittleEndian, false},
      {"empty", "", 0, false, Utf16Order::kLittleEndian, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const quav::detail::ByteOrderMark mark = quav::detail::FindByteOrderMark(row.first);
    EXPECT_EQ(mark.length, row.length);
    EXPECT_EQ(mark.utf16, row.utf16);
    if (row.utf16) {
      EXPECT_EQ(mark.order, row.order);
    }
    // Starts as little-endian and is compared only when the guess succeeds, so its value after a
    // false answer is not checked.
    Utf16Order guessed = Utf16Order::kLittleEndian;
    EXPECT_EQ(quav::detail::LooksLikeUtf16(row.first, &guessed), row.looksLikeUtf16);
    if (row.looksLikeUtf16) {
      EXPECT_EQ(guessed, row.order);
    }
  }
}

}  // namespace
