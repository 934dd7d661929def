// The one kind of failure the engine reports: a file could not be read, created or written.
//
// Every engine function that touches a file throws `quav::Error` and nothing else of its own.
// Each front end catches it at exactly one place and shows `DisplayText()` to the user.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace quav {

enum class ErrorKind {
  kInOut,       // reading the input file failed; code() is the system's error code
  kCreateFile,  // the result file could not be created
  kWrite,       // the result file could not be written whole
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, int code, const std::string& message)
      : std::runtime_error(message), kind_(kind), code_(code) {}

  ErrorKind kind() const { return kind_; }
  // The code carried by an input/output error (2 file not found, 3 invalid filename, 4 too many
  // open files, 5 access denied, 32 locked by another program, or the system's errno). 0 for the
  // errors of the result file.
  int code() const { return code_; }

  // The message as the user sees it: what() with a full stop added when it is not empty and its
  // last character sorts after '.' ("File not found" -> "File not found.").
  std::string DisplayText() const { return WithFullStop(what()); }

  static std::string WithFullStop(std::string_view message);

 private:
  ErrorKind kind_;
  int code_;
};

// The input/output error for a code of the table below, with the message the user sees for it:
//   2 "File not found", 3 "Invalid filename", 4 "Too many open files", 5 "File access denied",
//   anything else "I/O error N" (32: another program holds the file locked for writing).
Error InOutError(int code);

// The code of that table for a system error number (errno) met while opening or reading a file.
// This is the one place where system numbers become codes. The numbers that mean the same as a
// code of the table become that code (ENOENT 2, ENOTDIR/ENAMETOOLONG/ELOOP 3, EMFILE/ENFILE 4,
// EACCES/EPERM/EISDIR 5); every other number is shown as "I/O error N" with an N that the table
// gives no other meaning: EIO becomes 1117 (a device error), and any other number that happens
// to equal 2, 3, 4, 5 or 32 becomes 1000 plus the number. The rest are shown as they are.
int CodeForSystemError(int err);

// InOutError(CodeForSystemError(err)).
Error SystemInOutError(int err);

}  // namespace quav
