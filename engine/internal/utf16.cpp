/*
 * Recognises how a text is encoded from its first bytes and turns UTF-16 into the bytes the rules
 * read. Utf16Decoder keeps a half-read byte and a waiting first surrogate between Decode calls, so
 * a piece may end anywhere. Finish must be called once after the last piece to give out what is
 * still held. Put and PutBroken write either single bytes or UTF-8, as the target says.
 */
#include "engine/internal/utf16.h"

namespace quav::detail {

ByteOrderMark FindByteOrderMark(std::string_view first) {
  const auto at = [&](std::size_t i) {
    // A position past the end gives 0x100, which equals no byte, so a `first` shorter than a mark
    // finds none and the function returns the empty mark.
    return i < first.size() ? static_cast<unsigned char>(first[i]) : 0x100u;
  };
  if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return {3, false, {}};
  if (at(0) == 0xFF && at(1) == 0xFE) return {2, true, Utf16Order::kLittleEndian};
  if (at(0) == 0xFE && at(1) == 0xFF) return {2, true, Utf16Order::kBigEndian};
  return {};
}

bool LooksLikeUtf16(std::string_view first, Utf16Order* order) {
  const std::size_t pairs = first.size() / 2;
  // Fewer than 16 bytes are too few to judge, so the answer is no.
  if (pairs < 8) return false;
  bool evenZero = true;
  bool oddZero = true;
  for (std::size_t i = 0; i < pairs; ++i) {
    evenZero = evenZero && first[2 * i] == '\0';
    oddZero = oddZero && first[2 * i + 1] == '\0';
  }
  // A text of zeros alone is no text at all.
  if (evenZero == oddZero) return false;
  // Zeros in odd places mean the high byte comes second: "A\0" is 'A' in little-endian order.
  if (order != nullptr) *order = oddZero ? Utf16Order::kLittleEndian : Utf16Order::kBigEndian;
  return true;
}

void Utf16Decoder::Decode(const char* in, std::size_t size, std::string& out) {
  for (std::size_t i = 0; i < size; ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (!haveByte_) {
      byte_ = b;
      haveByte_ = true;
      continue;
    }
    haveByte_ = false;
    // In big-endian order the bytes 0x00 0x41 give the unit 0x0041.
    const auto unit = static_cast<char16_t>(big_ ? (byte_ << 8) | b : (b << 8) | byte_);
    if (high_ != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // For example, 0xD83D then 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        Put(0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (unit - 0xDC00), out);
        high_ = 0;
        continue;
      }
      // A first surrogate without its pair gives one broken mark; the unit that followed is then
      // read on its own below.
      PutBroken(out);
      high_ = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      PutBroken(out);
    } else {
      Put(unit, out);
    }
  }
}

void Utf16Decoder::Finish(std::string& out) {
  // Each leftover gives its own mark, so a lone surrogate followed by a lone byte gives two.
  if (high_ != 0) PutBroken(out);
  if (haveByte_) PutBroken(out);
  high_ = 0;
  haveByte_ = false;
}

void Utf16Decoder::Put(char32_t cp, std::string& out) const {
  if (target_ == Target::kSingleByte) {
    // Only 0x20 to 0x7A survive, so '{' or a tab becomes a space.
    const bool kept = (cp >= 0x20 && cp <= 0x7A) || cp == '\n' || cp == '\r';
    out.push_back(kept ? static_cast<char>(cp) : ' ');
    return;
  }
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, 'à' (0xE0) gives 0xC3 0xA0.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void Utf16Decoder::PutBroken(std::string& out) const {
  out.push_back(target_ == Target::kSingleByte ? ' ' : '\xFF');
}

}  // namespace quav::detail
