/*
 * Tells from at most 512 leading bytes what a file or stream begins as. Strong magic numbers are
 * tried first, in table order, and the first match wins. After them come cpio, tar (by "ustar" at
 * 257 or a valid old header checksum) and legacy lzma, all weak. Announce opens the file, reads
 * its head with ReadHead and closes it before classifying.
 */
#include "cli/content_sniff.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace quav::cli {
namespace {

bool StartsWith(const unsigned char* head, std::size_t got, std::string_view magic,
                std::size_t at = 0) {
  return got >= at + magic.size() && std::memcmp(head + at, magic.data(), magic.size()) == 0;
}

// An old tar header has no magic, but its checksum: the sum of its bytes, the checksum's own
// eight counted as spaces, written in octal at 148.
bool IsTarHeader(const unsigned char* head, std::size_t got) {
  if (got < 512) return false;
  unsigned long sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : head[i];
  std::size_t i = 148;
  while (i < 156 && head[i] == ' ') ++i;
  // At least one octal digit must follow any spaces, so a field of spaces or text fails. Digits
  // stop at the first non-octal byte, and "0001234" reads as 668.
  if (i == 156 || head[i] < '0' || head[i] > '7') return false;
  unsigned long written = 0;
  for (; i < 156 && head[i] >= '0' && head[i] <= '7'; ++i) written = written * 8 + (head[i] - '0');
  return written == sum;
}

}  // namespace

Announcement AnnounceBytes(const unsigned char* head, std::size_t got) {
  // Only the first 512 bytes count, matching ReadHead's buffer and a tar header's size.
  got = std::min<std::size_t>(got, 512);
  struct Magic {
    std::string_view bytes;
    const char* kind;
  };
  static constexpr Magic kStrong[] = {
      {"\x1F\x8B\x08", "gzip"},
      {"BZh", "bzip2"},
      {"\xFD"
       "7zXZ\x00",
       "xz"},
      {"\x28\xB5\x2F\xFD", "zstd"},
      {"\x04\x22\x4D\x18", "lz4"},
      {"\x02\x21\x4C\x18", "lz4"},
      {"PK\x03\x04", "zip"},
      {"PK\x05\x06", "zip"},
      {"7z\xBC\xAF\x27\x1C", "7z"},
  };
  for (const Magic& m : kStrong) {
    if (!StartsWith(head, got, m.bytes)) continue;
    // "BZh" and a digit could begin a text; the magic of the first block makes it bzip2.
    if (m.bytes == "BZh" && !(got >= 4 && head[3] >= '1' && head[3] <= '9' &&
                              (StartsWith(head, got, "\x31\x41\x59\x26\x53\x59", 4) ||
                               StartsWith(head, got, "\x17\x72\x45\x38\x50\x90", 4)))) {
      continue;
    }
    return {m.kind, true};
  }
  if (StartsWith(head, got, "070707") || StartsWith(head, got, "070701") ||
      StartsWith(head, got, "070702") || StartsWith(head, got, "\xC7\x71") ||
      StartsWith(head, got, "\x71\xC7")) {
    return {"cpio", false};
  }
  if (StartsWith(head, got, "ustar", 257) || IsTarHeader(head, got)) return {"tar", false};
  // The explicit length keeps the NUL bytes, which a plain literal would end the view at.
  if (StartsWith(head, got, std::string_view("\x5D\x00\x00", 3))) return {"lzma", false};
  return {};
}

std::size_t ReadHead(int fd, off_t at, unsigned char (&head)[512]) {
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = pread(fd, head + got, sizeof head - got, at + static_cast<off_t>(got));
    // Only EINTR is retried; an error or end of file stops with what was read, so a short or
    // unreadable file gives a short head instead of an error.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Announcement Announce(const std::string& fileName) {
  const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  // An unopenable file announces nothing, leaving the plain read to report why.
  if (fd < 0) return {};
  unsigned char head[512];
  const std::size_t got = ReadHead(fd, 0, head);
  close(fd);
  return AnnounceBytes(head, got);
}

}  // namespace quav::cli
