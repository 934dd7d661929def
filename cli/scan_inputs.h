// The inputs of quav-scan: FILE operands expanded into the files under folders, compressed files
// and archives opened as streams of their members, and the scan of all of them in parallel.
//
// Every error these functions raise is a quav::Error whose message begins with the name of the
// input it concerns ("mail/old: File access denied", "box.zip:2024/a.eml: damaged archive: ..."),
// so that the front end prints it as it stands.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/result_list.h"
#include "engine/scan_settings.h"
#include "engine/stream_scan.h"

namespace quav::cli {

// How FILE operands become inputs.
//   recursive    false  -r: an operand that is a folder is walked
//   followLinks  false  -L: symbolic links met while walking are followed
//   include      empty  --include: when not empty, only walked files whose name matches one of
//                       these globs (fnmatch(3), no flags) are inputs
//   exclude      empty  --exclude: walked files whose name matches one of these are not
// The globs are matched against the file's own name, not its path, and filter only the files
// found by walking: a file named as an operand is always an input.
struct WalkOptions {
  bool recursive = false;
  bool followLinks = false;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
};

// Called once for each entry that was skipped, with the error that says why.
using SkipReport = std::function<void(const Error& error)>;

// Returns the inputs of `operands`, in operand order. Without `recursive` (and for every operand
// that is not a folder) an operand is its own input, unchecked, "-" included. A folder operand,
// or a symbolic link to one, with `recursive` is replaced by every regular file under it, sorted
// by path (byte order), each named by the operand joined with its path below it ("mail" gives
// "mail/a.eml", "mail/old/b.eml"). Symbolic links below the operand are ignored, or with
// `followLinks` followed (a link to a folder already being walked above it is ignored, so a loop
// ends). Devices, FIFOs and sockets are ignored.
//
// A folder that cannot be read, or with `followLinks` a link that points nowhere, is reported
// through `skipped` (kInOut: "PATH: File access denied", "PATH: File not found") and left out;
// a file that cannot be read is left to the scan, which reports it the same way.
// Example: {"-", "mail"} with `recursive` gives {"-", "mail/a.eml", "mail/old/b.eml"}.
std::vector<std::string> ExpandInputs(const std::vector<std::string>& operands,
                                      const WalkOptions& options, const SkipReport& skipped);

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
// is thrown by this function, naming the archive. Damage that still decodes is not always seen:
// libarchive does not check the checksum at the end of a gzip stream. When `visit` lets
// an error pass, it ends the walk; when `visit` catches it, the walk goes on with the next member
// if the archive allows and otherwise ends quietly (the error was already seen). Whatever `visit`
// did with earlier members stands.
bool ForEachMember(const std::string& fileName, const MemberVisit& visit);

// The same for the open descriptor `fd` (not closed), named `name` in messages and member
// names. Data that is neither compressed nor an archive is one member named `name`, so this
// always visits.
void ForEachMemberOfDescriptor(int fd, const std::string& name, const MemberVisit& visit);

// What every input of one run shares.
struct ScanJob {
  TScanSettings settings;
  KeyArray keys;
  int keyCount = 0;
  // -z: compressed files and archives are read through ForEachMember.
  bool decompress = false;
  // Count the distinct items of each part (for a per-file report); costs a list per part.
  bool distinctPerPart = false;
  // The descriptor "-" stands for.
  int inputFd = 0;
  // Inputs scanned at once: 0 one per core. Each scan of a regular file then runs on one thread
  // when several inputs are scanned at once, on one per core when one input is.
  unsigned threads = 0;
  // Progress and stop, shared by every scan; the progress callback is never called twice at
  // once, whatever thread it comes from.
  ScanControl* control = nullptr;
  std::function<void(const ScanControl&)> onProgress;
};

// One file, standard input, or member of an archive that was scanned (or tried).
struct PartResult {
  std::string name;          // as given, "(standard input)", or ARCHIVE:MEMBER
  std::int64_t items = 0;    // items found, duplicates included
  std::size_t distinct = 0;  // distinct items found; only with distinctPerPart
  std::exception_ptr error;  // why it was skipped: none of its items are in the list
};

struct ScanReport {
  ResultList list;                // the items of every part that was read whole
  std::int64_t total = 0;         // their count, duplicates included
  std::vector<PartResult> parts;  // in input order, members in archive order
  bool stopped = false;           // a stop was requested; the list is then incomplete
};

// Scans every input of `inputs` (names as ExpandInputs gives them, "-" for `job.inputFd`), each as
// its own text, several at once on a small pool of threads (one, if no other thread can be
// started), and merges their items into one list. Never throws for an input: the error of each
// part is kept in its PartResult, and the parts before it in the same archive still count.
// Throws std::bad_alloc only when the merged list does not fit in memory.
ScanReport ScanInputs(const std::vector<std::string>& inputs, const ScanJob& job);

}  // namespace quav::cli
