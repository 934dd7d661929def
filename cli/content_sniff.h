// What the first bytes of a file or stream announce: a compressed file or an archive worth asking
// libarchive about, or a text.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace quav::cli {

// What the first bytes of a regular file announce.
struct Announcement {
  const char* kind = nullptr;  // nothing that quav decodes
  // Bytes that no text begins with: when libarchive cannot read what they announce, the file is
  // damaged. Weak signs (a tar checksum, digits that begin a cpio header) may be a text.
  bool strong = false;
};

// What the first `got` bytes of a stream (up to 512 are looked at) announce.
Announcement AnnounceBytes(const unsigned char* head, std::size_t got);

// The first bytes of the file `fd` from `at` on, as many as `head` holds or the file has.
std::size_t ReadHead(int fd, off_t at, unsigned char (&head)[512]);

// What the first bytes of the file `fileName` announce; nothing when it cannot be opened. Reading
// these few bytes is much cheaper than asking libarchive, which a folder of plain text files
// would otherwise pay for with every file.
Announcement Announce(const std::string& fileName);

}  // namespace quav::cli
