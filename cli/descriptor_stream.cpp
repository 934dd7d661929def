/*
 * Buffers output 64 KiB at a time and hands it to write, looping over partial writes and EINTR.
 * The first errno is kept, and every later write then fails at once. Flush and WritePiece report
 * failure through the stream's state.
 */
#include "cli/descriptor_stream.h"

#include <unistd.h>

#include <cerrno>

namespace quav::cli {

void Flush(std::ostream& out) {
  out.flush();
  if (!out) throw WriteFailure{};
}

bool WritePiece(std::ostream& out, std::string_view piece) {
  out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  return static_cast<bool>(out);
}

// A failed drain returns eof, which fails the stream. Otherwise `c` becomes the first character of
// the emptied buffer.
DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize DescriptorBuffer::xsputn(const char* s, std::streamsize n) {
  // Large pieces (the item list comes in pieces of a megabyte) go straight through.
  if (n < static_cast<std::streamsize>(kSize)) return std::streambuf::xsputn(s, n);
  if (!Drain() || !WriteAll(s, static_cast<std::size_t>(n))) return 0;
  return n;
}

bool DescriptorBuffer::Drain() {
  const auto length = static_cast<std::size_t>(pptr() - pbase());
  // The buffer is reset before writing, so it is emptied even when the write fails.
  setp(buffer_, buffer_ + kSize);
  return WriteAll(buffer_, length);
}

bool DescriptorBuffer::WriteAll(const char* data, std::size_t length) {
  if (error_ != 0) return false;
  while (length > 0) {
    const ssize_t written = write(fd_, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace quav::cli
