// The one kind of failure the engine reports: a file could not be read, created or written.
//
// Every engine function that touches a file throws `quav::Error` and nothing else of its own.
// Each front end catches it at exactly one place and shows `DisplayText()` to the user; the
// system's own cause, where there is one, travels with it (`systemError()`), so that a front end
// may add the system's reason (the command line does; the window shows the table's text alone).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quav {

enum class ErrorKind {
  kInOut,       // reading an input failed
  kCreateFile,  // the result file could not be created
  kWrite,       // the result file could not be written whole
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, int code, const std::string& message, int systemError = 0)
      : std::runtime_error(message), kind_(kind), code_(code), systemError_(systemError) {}

  ErrorKind kind() const { return kind_; }
  // For kInOut, the code of the table below that the user is shown (2 file not found, 3 invalid
  // filename, 4 too many open files, 5 access denied, 32 locked by another program, N for "I/O
  // error N"), whatever the message; 0 for the errors of the result file.
  int code() const { return code_; }
  // The system's error number (errno) that caused the error, 0 when none did (a producer that
  // failed, an archive's own complaint). Example: a missing input gives code() 2 and ENOENT; a
  // full disk during a save gives kWrite with code() 0 and ENOSPC.
  int systemError() const { return systemError_; }

  // The message as the user sees it: what() with a full stop added when it is not empty and its
  // last character sorts after '.' ("File not found" -> "File not found.").
  std::string DisplayText() const { return WithFullStop(what()); }

  static std::string WithFullStop(std::string_view message);

 private:
  ErrorKind kind_;
  int code_;
  int systemError_;
};

// The input/output error for a code of the table below, with the message the user sees for it:
//   2 "File not found", 3 "Invalid filename", 4 "Too many open files", 5 "File access denied",
//   anything else "I/O error N" (32: another program holds the file locked for writing).
// `systemError`: the errno behind it, if any.
Error InOutError(int code, int systemError = 0);

// The code of that table for a system error number (errno) met while opening or reading a file.
// This is the one place where system numbers become codes. The numbers that mean the same as a
// code of the table become that code (ENOENT 2, ENOTDIR/ENAMETOOLONG/ELOOP 3, EMFILE/ENFILE 4,
// EACCES/EPERM/EISDIR 5); every other number is shown as "I/O error N" with an N that the table
// gives no other meaning: EIO becomes 1117 (a device error), and any other number that happens
// to equal 2, 3, 4, 5 or 32 becomes 1000 plus the number. The rest are shown as they are.
int CodeForSystemError(int err);

// InOutError(CodeForSystemError(err), err).
Error SystemInOutError(int err);

}  // namespace quav
