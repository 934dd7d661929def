// What the first bytes of a file or stream announce: a compressed file or an archive worth asking
// libarchive about, or a text.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "mail/mail_reader.h"

namespace quav::inputs {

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

// Whether the first `got` bytes of a text (up to 512 are looked at) are those of mail: a "From "
// line followed by a header line begins a mailbox; header lines ("Name: value", or a folded
// line that goes on the one before) up to the end of the bytes or to an empty line, at least
// two of them and one of them a header every message has or a mail system adds (From, To,
// Subject, Date, Received, Return-Path, Message-ID, MIME-Version, Delivered-To, X-..., ARC-...,
// DKIM-..., List-...), begin a message. A text such as dpkg's status file ("Package: ...") is no
// mail. (Text taken for a message by mistake loses nothing: its body is read as the text it is.)
mail::MailFormat AnnounceMail(const unsigned char* head, std::size_t got);

}  // namespace quav::inputs
