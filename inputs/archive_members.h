// Compressed files and archives opened through libarchive as streams of their members.
//
// Every error raised here is a quav::Error whose message begins with the name of the input it
// concerns ("box.zip:2024/a.eml: damaged archive: ...").
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/stream_scan.h"

namespace quav::inputs {

// Called for each member of a compressed file or archive with its name and its bytes. The source
// is valid only during the call.
using MemberVisit = std::function<void(const std::string& name, ByteSource& source)>;

// How far members that are themselves compressed files or archives are opened, and where
// warnings go. A member whose
// first bytes are those of a compressed file or an archive (gzip, bzip2, xz, zstd, lz4, zip, 7z,
// or a tar header) is opened in turn and its members visited, named "ARCHIVE:MEMBER:INNER"
// ("box.zip:old.zip:1.eml"); a compressed member that is not an archive keeps its own name
// ("box.tar:logs/a.gz"). Each compression and each archive on the way counts as one layer: a
// gzip file is one, a .tar.gz two, a gzip of a gzip two, a .gz inside a .tar.gz three. A 7z
// archive inside a member is read into memory to be opened, since libarchive reads 7z only where
// it can seek.
struct MemberOptions {
  // Layers opened at most; a member that would need more is an error naming it.
  int depth = 8;
  // What the members inside other members (the second layer and below) may give, all of them
  // together, at most: `ratio` times the size of the outermost input, or `floor` bytes if that is
  // more. Beyond it the member that crosses the bound is an error naming it and its archive is
  // read no further; the top layer, which a grep user reads with zcat anyway, is not bounded.
  std::uint64_t ratio = 1000;
  std::uint64_t floor = std::uint64_t{1} << 30;
  // The largest 7z archive inside a member that is read into memory; a larger one is an error
  // naming it.
  std::uint64_t inMemory = std::uint64_t{256} << 20;
  // Told what gzip would warn about in an input that is read all the same ("NAME: decompression
  // OK, trailing garbage ignored"); without it such warnings are dropped.
  std::function<void(const std::string& message)> warn{};
  // Asked while a pipe, a FIFO or a device is silent, every tenth of a second: true ends its read
  // there, as if the data ended, so that a stop is seen without waiting for a writer. A FIFO is
  // then opened without waiting for a writer too. Without it such an input is waited on.
  std::function<bool()> stopped{};
  // Whether a member whose first bytes (up to 512) are these is to be visited as it is, though
  // they are those of an archive (a document that is a zip); without it none is. The descriptor
  // of ForEachMemberOfDescriptor (a pipe, standard input) is such a member too.
  std::function<bool(const unsigned char* head, std::size_t got)> whole{};
};

// Opens the file `fileName` with libarchive and, when it is compressed (gzip, bzip2, xz, lzma,
// zstd, lz4, possibly several times over) or an archive (zip, tar, 7z, cpio, plain or
// compressed), calls `visit` for each of its members and returns true. A compressed file that is
// not an archive is one member named `fileName`; a member of an archive is named
// "ARCHIVE:MEMBER" ("box.tar.gz:inbox/1.eml"), and only regular files are visited, in archive
// order; members that are compressed files or archives are opened within `bounds` (see
// MemberOptions). Returns false, having visited nothing, when the file is a regular file that is
// neither, or a folder, or cannot be opened at all: the caller reads it as a plain file, which also
// reports why it cannot be opened. A pipe or device, which cannot be read twice, is read as by
// ForEachMemberOfDescriptor: plain data in it is one member named `fileName`.
//
// Whether a regular file is worth asking libarchive about is told by its first bytes (a magic
// number, a tar header's checksum): a file that begins like gzip, bzip2, xz, zstd, lz4, zip or 7z
// data but that libarchive cannot read at all is damaged and thrown as such, naming the file;
// one that only resembles a tar or cpio header or legacy lzma data is left to the plain scan.
//
// Errors of the data, such as a damaged or truncated archive, are thrown from the source's Read
// as kInOut "NAME: damaged archive: DETAIL" or "NAME: cannot be decompressed: DETAIL" (an
// encrypted member: "NAME: encrypted, not read"); an error before the first member, between two
// or after the last is thrown by this function, naming the archive. Gzip data, wherever it is
// (a file, standard input, a pipe, a member), is inflated with zlib, which checks the CRC-32 and
// the length at the end of each of its members as gzip -t does: a mismatch is "NAME: cannot be
// decompressed: incorrect data check" (or "incorrect length check"), thrown from the last Read of
// a compressed text, and for an archive inside gzip data (a .tar.gz), whose end comes only after
// its last member, by this function once the members were visited; their items stand, and the
// error says the archive is damaged all the same. Bytes after the end of gzip data are said
// through `options.warn`. When `visit` lets an error pass, it ends the walk; when `visit` catches
// it, the walk goes on with the next member if the archive allows and otherwise ends quietly (the
// error was already seen). Whatever `visit` did with earlier members stands.
bool ForEachMember(const std::string& fileName, const MemberVisit& visit,
                   const MemberOptions& bounds = {});

// The same for the open descriptor `fd` (not closed), named `name` in messages and member
// names. Data that is neither compressed nor an archive is one member named `name`, so this
// always visits. A 7z archive, which libarchive reads only where it can seek, is read by seeking
// in a regular file, and from a pipe into memory, up to `bounds.inMemory` bytes. A read error of
// the descriptor is thrown as the system's ("NAME: Is a directory").
void ForEachMemberOfDescriptor(int fd, const std::string& name, const MemberVisit& visit,
                               const MemberOptions& bounds = {});

}  // namespace quav::inputs
