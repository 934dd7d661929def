/*
 * Decides how an input's bytes are to be read, and supplies the byte sources that read them.
 * ChooseReading takes the asked-for encoding and a head such as ReadHead returns, and sets how
 * many mark bytes to skip and whether to decode UTF-16. HeadThenRest gives out that head from the
 * skip on, then reads on from the source it came from. Utf16Source decodes whatever source it
 * wraps, piece by piece.
 */
#include "engine/internal/encoded_input.h"

#include <algorithm>
#include <cstring>

#include "engine/error.h"
#include "engine/internal/text_feeds.h"
#include "engine/platform/input_file.h"

namespace quav::detail {

Reading ChooseReading(TextEncoding encoding, std::string_view head) {
  Reading reading;
  const ByteOrderMark mark = FindByteOrderMark(head);
  switch (encoding) {
    case TextEncoding::kAuto:
      reading.skip = mark.length;
      reading.utf16 = mark.utf16;
      reading.order = mark.order;
      break;
    case TextEncoding::kBytes:
      break;
    case TextEncoding::kUtf8:
      // Only a three-byte mark is left out here; a two-byte mark stays in the text as bytes.
      if (mark.length == 3) reading.skip = 3;
      break;
    case TextEncoding::kUtf16Le:
    case TextEncoding::kUtf16Be:
      reading.utf16 = true;
      reading.order =
          encoding == TextEncoding::kUtf16Le ? Utf16Order::kLittleEndian : Utf16Order::kBigEndian;
      // A mark of the order asked for is left out, as in the automatic reading.
      if (mark.utf16 && mark.order == reading.order) reading.skip = 2;
      break;
  }
  // The order a text without a mark looks like goes in `order`, for the hint.
  if (!reading.utf16)
    reading.looksLikeUtf16 = LooksLikeUtf16(head.substr(reading.skip), &reading.order);
  return reading;
}

std::size_t DescriptorSource::Read(char* buffer, std::size_t size) {
  if (regular_) {
    const std::size_t got = ReadAt(fd_, buffer, size, offset_);
    // The offset moves by what was read, so the next call goes on from there.
    offset_ += got;
    return got;
  }
  return ReadWhenReady(fd_, buffer, size, progress_);
}

std::size_t HeadThenRest::Read(char* buffer, std::size_t size) {
  if (at_ < head_.size()) {
    const std::size_t n = std::min(size, head_.size() - at_);
    std::memcpy(buffer, head_.data() + at_, n);
    at_ += n;
    return n;
  }
  return rest_.Read(buffer, size);
}

std::size_t Utf16Source::Read(char* buffer, std::size_t size) {
  // A raw piece may decode to nothing, so reading repeats until there is decoded text or the
  // source has ended.
  while (at_ == decoded_.size()) {
    if (ended_) return 0;
    decoded_.clear();
    at_ = 0;
    // At least two bytes, so a one-byte request still reads a whole UTF-16 unit.
    raw_piece_.resize(std::max<std::size_t>(size, 2));
    const std::size_t got = raw_.Read(raw_piece_.data(), raw_piece_.size());
    if (got == 0) {
      decoder_.Finish(decoded_);
      ended_ = true;
    } else {
      decoder_.Decode(raw_piece_.data(), got, decoded_);
    }
  }
  const std::size_t n = std::min(size, decoded_.size() - at_);
  std::memcpy(buffer, decoded_.data() + at_, n);
  at_ += n;
  return n;
}

std::string ReadHead(ByteSource& source) {
  std::string head(kHeadBytes, '\0');
  std::size_t have = 0;
  // A pipe may return fewer bytes per read, so reading repeats until three are in or the source
  // ends.
  while (have < 3) {
    const std::size_t got = source.Read(head.data() + have, head.size() - have);
    if (got == 0) break;
    have += got;
  }
  head.resize(have);
  return head;
}

}  // namespace quav::detail
