// Reading an input in the encoding it was saved in: the head that tells, and the sources that
// read the rest. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/internal/scan_progress.h"
#include "engine/internal/utf16.h"
#include "engine/scan_types.h"

namespace quav::detail {

// The first bytes read to decide how a text is read: enough for a byte order mark and for the
// look of UTF-16 without one.
inline constexpr std::size_t kHeadBytes = 4096;

// How to read a text, from StreamOptions::encoding and its first bytes.
struct Reading {
  std::size_t skip = 0;  // bytes of a byte order mark to leave out
  bool utf16 = false;    // decode it as UTF-16 in `order`
  Utf16Order order = Utf16Order::kLittleEndian;
  bool looksLikeUtf16 = false;  // read as bytes, though it looks like UTF-16 in `order`
};
Reading ChooseReading(TextEncoding encoding, std::string_view head);

// The bytes of a descriptor: a regular file from an offset on, with ReadAt, or a pipe, a FIFO or
// a device as they come, waiting at most 100 ms at a time so that a stop request is seen.
class DescriptorSource : public ByteSource {
 public:
  DescriptorSource(int fd, bool regular, std::uint64_t offset, Progress& progress)
      : fd_(fd), regular_(regular), offset_(offset), progress_(progress) {}
  std::size_t Read(char* buffer, std::size_t size) override;

 private:
  int fd_;
  bool regular_;
  std::uint64_t offset_;
  Progress& progress_;
};

// `head` (bytes already read from `rest`), from `skip` on, then the rest of `rest`.
class HeadThenRest : public ByteSource {
 public:
  HeadThenRest(std::string head, std::size_t skip, ByteSource& rest)
      : head_(std::move(head)), at_(skip), rest_(rest) {}
  std::size_t Read(char* buffer, std::size_t size) override;

 private:
  std::string head_;
  std::size_t at_;
  ByteSource& rest_;
};

// The text of a UTF-16 source as the rules read text (see Utf16Decoder).
class Utf16Source : public ByteSource {
 public:
  Utf16Source(ByteSource& raw, Utf16Order order, Utf16Decoder::Target target)
      : raw_(raw), decoder_(order, target) {}
  std::size_t Read(char* buffer, std::size_t size) override;

 private:
  ByteSource& raw_;
  Utf16Decoder decoder_;
  std::string raw_piece_;
  std::string decoded_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

// Reads up to kHeadBytes of `source`, and at least three unless it ends sooner.
std::string ReadHead(ByteSource& source);

}  // namespace quav::detail
