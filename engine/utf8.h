// UTF-8 as the rules and the readers take it.
#pragma once

#include <cstddef>

namespace quav {

// The length of the valid UTF-8 character that `s` (`n` bytes, n > 0, s[0] >= 0x80) begins with:
// 0 when it begins none, -1 when its bytes end before it can be told. Valid: no overlong form,
// no surrogate, nothing past U+10FFFF. Example: Utf8Length("\xC3\xA9", 2) is 2.
inline int Utf8Length(const unsigned char* s, std::size_t n) {
  const unsigned char lead = s[0];
  int length;
  unsigned char low = 0x80;   // the bounds of the second byte, which rule out overlong forms,
  unsigned char high = 0xBF;  // surrogates and code points past U+10FFFF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= n) return -1;
    const unsigned char next = s[i];
    if (i == 1 ? next < low || next > high : next < 0x80 || next > 0xBF) return 0;
  }
  return length;
}

}  // namespace quav
