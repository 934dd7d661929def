// Compressed files and archives opened through libarchive as streams of their members.
//
// Every error raised here is a quav::Error whose message begins with the name of the input it
// concerns ("box.zip:2024/a.eml: damaged archive: ...").
#pragma once

#include <functional>
#include <string>

#include "engine/stream_scan.h"

namespace quav::cli {

// Called for each member of a compressed file or archive with its name and its bytes. The source
// is valid only during the call.
using MemberVisit = std::function<void(const std::string& name, ByteSource& source)>;

// Opens the file `fileName` with libarchive and, when it is compressed (gzip, bzip2, xz, lzma,
// zstd, lz4, possibly several times over) or an archive (zip, tar, 7z, cpio, plain or
// compressed), calls `visit` for each of its members and returns true. A compressed file that is
// not an archive is one member named `fileName`; a member of an archive is named
// "ARCHIVE:MEMBER" ("box.tar.gz:inbox/1.eml"), and only regular files are visited, in archive
// order. Returns false, having visited nothing, when the file is a regular file that is neither,
// or a folder, or cannot be opened at all: the caller reads it as a plain file, which also reports
// why it cannot be opened. A pipe or device, which cannot be read twice, is read as by
// ForEachMemberOfDescriptor: plain data in it is one member named `fileName`.
//
// Whether a regular file is worth asking libarchive about is told by its first bytes (a magic
// number, a tar header's checksum): a file that begins like gzip, bzip2, xz, zstd, lz4, zip or 7z
// data but that libarchive cannot read at all is damaged and thrown as such, naming the file;
// one that only resembles a tar or cpio header or legacy lzma data is left to the plain scan.
//
// Errors of the data, such as a damaged or truncated archive, are thrown from the source's Read
// as kInOut "NAME: damaged archive: DETAIL" or "NAME: cannot be decompressed: DETAIL" (an
// encrypted member: "NAME: encrypted, not read"); an error before the first member or between two
// is thrown by this function, naming the archive. libarchive does not check the CRC-32 and length
// at the end of a gzip stream; for a gzip file of text that is a regular file (named, or standard
// input redirected from one) they are checked here once it is read, and a mismatch is thrown
// from the last Read as "NAME: cannot be decompressed: incorrect data check" (or "incorrect
// length check"), as gzip -t finds it. Still unseen: such damage in a pipe, in a .tar.gz, or in a
// gzip stream inside another one. When `visit` lets
// an error pass, it ends the walk; when `visit` catches it, the walk goes on with the next member
// if the archive allows and otherwise ends quietly (the error was already seen). Whatever `visit`
// did with earlier members stands.
bool ForEachMember(const std::string& fileName, const MemberVisit& visit);

// The same for the open descriptor `fd` (not closed), named `name` in messages and member
// names. Data that is neither compressed nor an archive is one member named `name`, so this
// always visits.
void ForEachMemberOfDescriptor(int fd, const std::string& name, const MemberVisit& visit);

}  // namespace quav::cli
