#include "inputs/content_sniff.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace quav::inputs {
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
  if (i == 156 || head[i] < '0' || head[i] > '7') return false;
  unsigned long written = 0;
  for (; i < 156 && head[i] >= '0' && head[i] <= '7'; ++i) written = written * 8 + (head[i] - '0');
  return written == sum;
}

// The length of the header name that begins `line` when it is a header line ("Name:"), else 0.
std::size_t HeaderName(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] <= '~' && line[i] != ':') ++i;
  return i > 0 && i < line.size() && line[i] == ':' ? i : 0;
}

bool IsMailHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "From",        "To",          "Cc",         "Subject",      "Date",
      "Received",    "Return-Path", "Message-ID", "MIME-Version", "Delivered-To",
      "Reply-To",    "Sender",      "User-Agent", "Content-Type", "Authentication-Results",
      "Received-SPF"};
  // Mail systems put their own headers first, some longer than the bytes looked at.
  static constexpr std::string_view kPrefixes[] = {"X-", "ARC-", "DKIM-", "List-"};
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view known) { return mail::SameHeaderName(name, known); }) ||
         std::any_of(std::begin(kPrefixes), std::end(kPrefixes), [&](std::string_view prefix) {
           return name.size() > prefix.size() &&
                  mail::SameHeaderName(name.substr(0, prefix.size()), prefix);
         });
}

// Whether `text` begins with header lines as AnnounceMail describes them.
bool BeginsWithHeaders(std::string_view text) {
  int headers = 0;
  bool known = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // The last line of the bytes looked at may be cut short: it is judged as far as it goes.
    const bool whole = end != std::string_view::npos;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(whole ? end + 1 : text.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (headers == 0) return false;
      continue;
    }
    const std::size_t name = HeaderName(line);
    if (name == 0) {
      // A name cut short by the end of the bytes looked at.
      if (!whole && line.find(':') == std::string_view::npos &&
          std::all_of(line.begin(), line.end(), [](char c) { return c > ' ' && c <= '~'; })) {
        break;
      }
      return false;
    }
    ++headers;
    known = known || IsMailHeader(line.substr(0, name));
  }
  return headers >= 2 && known;
}

}  // namespace

mail::MailFormat AnnounceMail(const unsigned char* head, std::size_t got) {
  const std::string_view text(reinterpret_cast<const char*>(head), std::min<std::size_t>(got, 512));
  if (text.substr(0, 5) == "From ") {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return mail::MailFormat::kNone;
    const std::string_view next = text.substr(end + 1);
    return HeaderName(next.substr(0, next.find('\n'))) != 0 ? mail::MailFormat::kMbox
                                                            : mail::MailFormat::kNone;
  }
  return BeginsWithHeaders(text) ? mail::MailFormat::kMessage : mail::MailFormat::kNone;
}

Announcement AnnounceBytes(const unsigned char* head, std::size_t got) {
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
  if (StartsWith(head, got, std::string_view("\x5D\x00\x00", 3))) return {"lzma", false};
  return {};
}

std::size_t ReadHead(int fd, off_t at, unsigned char (&head)[512]) {
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = pread(fd, head + got, sizeof head - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Announcement Announce(const std::string& fileName) {
  const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  unsigned char head[512];
  const std::size_t got = ReadHead(fd, 0, head);
  close(fd);
  return AnnounceBytes(head, got);
}

}  // namespace quav::inputs
