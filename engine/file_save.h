// Writing a file the user named, such as the result file, without losing the old one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quav {

// Takes one piece of the content; returns false when it could not be written.
using ContentWriter = std::function<bool(std::string_view piece)>;
// Hands the whole content to `write`, piece by piece; returns false once a write has failed.
// SaveFile may call it twice (the first time only to measure the content), so it must hand out
// the same content each time.
using ContentProducer = std::function<bool(const ContentWriter& write)>;

// Writes the content that `produce` gives to the file `fileName`, for both front ends:
//
// - Who may save: exactly where the shell's `> fileName` may write. A file the user may not
//   write is refused even in a folder they may write (their own read-only file, another user's
//   file that is not writable for them); root may write any file; a file the user may write is
//   saved even in a folder they may not write, or a sticky one.
// - Links are followed the way the system follows them: the file a link leads to is written and
//   the link stays a link; a dangling link creates the file it names; a loop is refused.
// - A name that leads to one of the program's own descriptors (/dev/stdout, /dev/fd/N,
//   /proc/self/fd/N, or a link to one) gets the content written into that descriptor at its
//   place, whatever it is open on: standard output redirected to a file gets the content where
//   the program's output would go, and the file is neither replaced nor cut. The descriptor
//   stays open; one open only for reading is refused with kCreateFile.
// - Anything else that is not a regular file (a device, a FIFO) gets the content written
//   straight into it.
// - A regular file, or a new name, is replaced atomically: the content goes to a temporary file
//   in the same folder, which gets the old file's owner and mode, is flushed to the disk and
//   put in place; then the folder is flushed too. Where the file system supports O_TMPFILE the
//   temporary file has no name while it is written (so that not even SIGKILL or a crash then
//   leaves one) and is linked in whole: under the name itself for a new file, or as
//   ".quav-XXXXXX" renamed over the old file at once; elsewhere it is ".quav-XXXXXX" from the
//   start. A new file gets the mode 0666 less the umask (or the folder's default ACL), as with
//   `>`.
// - Where a replace would lose something (the folder is not writable, the owner cannot be kept,
//   the file has other hard links or extended attributes such as an ACL, or the name does not
//   lead to the file's folder entry), the file is overwritten in place instead: the content is
//   measured first, and only once the file size limit allows it and the room for it is reserved
//   (fallocate) is the file written over and cut to the new length. A file system that cannot
//   reserve room refuses such a save with kWrite.
// - After any failure the old file is as it was and no temporary file remains, also when
//   `produce` throws (the exception goes on to the caller) and when SIGINT, SIGTERM or SIGHUP end
//   the program during the save: the temporary file is removed, then the signal has its usual
//   effect. While a file is written over in place, such a signal waits until the file holds the
//   whole new content, then has its usual effect. Passing the file size limit fails the save
//   with kWrite rather than ending the program by SIGXFSZ. Signals the program handles or
//   ignores are left to it. Only what was written straight into a device or pipe cannot be taken
//   back.
//
// Throws quav::Error: kCreateFile "Cannot create file <fileName>" wherever `>` would be refused (a
// missing folder, no rights, a folder of that name, a link loop, a name too long), kWrite "Stream
// write error" when the content cannot be written whole (a full disk, the file size limit, a
// device that takes no more); each carries the system's error number (Error::systemError()).
// Saves from several threads are run one after the other.
//
// Once the new file has been renamed into place the save has succeeded: a flush of its folder
// that fails after that is no failure, and is told in the outcome, for a front end that warns.
struct SaveOutcome {
  int folderSyncError = 0;  // the errno of a folder flush that failed after the rename, or 0
};
SaveOutcome SaveFile(const std::string& fileName, const ContentProducer& produce);

}  // namespace quav
