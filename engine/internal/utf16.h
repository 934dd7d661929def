// Texts saved as UTF-16, read as the rules read text. Internal to the engine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quav::detail {

enum class Utf16Order { kLittleEndian, kBigEndian };

// The byte order mark a text begins with: how many bytes it takes (0 for none, 2 for UTF-16, 3
// for UTF-8) and, for UTF-16, its order. `first` is the text's first bytes, at least three where
// the text has them.
struct ByteOrderMark {
  std::size_t length = 0;
  bool utf16 = false;
  Utf16Order order = Utf16Order::kLittleEndian;
};
ByteOrderMark FindByteOrderMark(std::string_view first);

// Whether a text read as bytes looks like UTF-16 without a byte order mark: of its first bytes
// (at least 16), every other one is zero, all in odd places (little-endian, `order` is set so)
// or all in even ones (big-endian).
bool LooksLikeUtf16(std::string_view first, Utf16Order* order = nullptr);

// Turns UTF-16 into the text the rules read, piece by piece (a character may be cut between two
// pieces). What each character becomes:
// - kSingleByte, for the rules that read single bytes: a character from space to "z" is that
//   byte, a line feed and a carriage return are those bytes, every other character (a pair of
//   surrogates is one) is one space. "Città" gives "Citt ".
// - kUtf8, for the address rules: the character in UTF-8; a surrogate without its pair, or an
//   odd byte at the end, the byte 0xFF, which is never part of UTF-8 and so never of an address.
class Utf16Decoder {
 public:
  enum class Target { kSingleByte, kUtf8 };
  Utf16Decoder(Utf16Order order, Target target)
      : big_(order == Utf16Order::kBigEndian), target_(target) {}

  // Appends what the next `size` bytes give to `out`.
  void Decode(const char* in, std::size_t size, std::string& out);
  // Appends what is left at the end of the text: a lone byte or a lone first surrogate.
  void Finish(std::string& out);

 private:
  void Put(char32_t cp, std::string& out) const;
  void PutBroken(std::string& out) const;

  bool big_;
  Target target_;
  bool haveByte_ = false;
  unsigned char byte_ = 0;
  char16_t high_ = 0;  // a first surrogate waiting for its pair, or 0
};

}  // namespace quav::detail
