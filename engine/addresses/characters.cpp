#include "engine/addresses/characters.h"

#include <unictype.h>

namespace quav::addresses::detail {

std::size_t DecodeAt(std::string_view text, std::size_t at, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  std::size_t length;
  unsigned char low = 0x80;   // the range of the second byte, narrowed against overlong forms,
  unsigned char high = 0xBF;  // surrogates and code points past U+10FFFF
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if (i == 1 ? (b < low || b > high) : !IsContinuation(b)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return length;
}

std::size_t DecodeBefore(std::string_view text, std::size_t end, char32_t& cp) {
  // A character's first byte is never a continuation byte, so the one that ends here begins at
  // the nearest byte before that is not one, at most four back.
  std::size_t begin = end - 1;
  while (begin > 0 && end - begin < 4 && IsContinuation(static_cast<unsigned char>(text[begin])))
    --begin;
  const std::size_t length = DecodeAt(text, begin, cp);
  return length == end - begin ? length : 0;
}

bool IsAddressLetter(char32_t cp) {
  return uc_is_general_category_withtable(
      cp, UC_CATEGORY_MASK_L | UC_CATEGORY_MASK_M | UC_CATEGORY_MASK_N);
}

bool IsInvisible(char32_t cp) {
  return cp == 0x00AD || cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x2066 && cp <= 0x206F) || cp == 0xFEFF;
}

}  // namespace quav::addresses::detail
