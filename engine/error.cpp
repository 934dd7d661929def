/*
 * Turns system error numbers and table codes into quav::Error values carrying the message the user
 * sees. CodeForSystemError maps an errno onto the table's codes, InOutError picks the message for
 * a code, and SystemInOutError chains the two while keeping the errno.
 */
#include "engine/error.h"

#include <cerrno>

namespace quav {

std::string Error::WithFullStop(std::string_view message) {
  std::string text(message);
  // The comparison is of unsigned bytes, so "Done!" or "(x)" gets no stop and "abc" or a UTF-8
  // ending gets one.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) {
    text += '.';
  }
  return text;
}

Error InOutError(int code, int systemError) {
  switch (code) {
    case 2:
      return Error(ErrorKind::kInOut, code, "File not found", systemError);
    case 3:
      return Error(ErrorKind::kInOut, code, "Invalid filename", systemError);
    case 4:
      return Error(ErrorKind::kInOut, code, "Too many open files", systemError);
    case 5:
      return Error(ErrorKind::kInOut, code, "File access denied", systemError);
    default:
      return Error(ErrorKind::kInOut, code, "I/O error " + std::to_string(code), systemError);
  }
}

int CodeForSystemError(int err) {
  switch (err) {
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EISDIR:
      return 5;
    case EIO:
      return 1117;
    default:
      break;
  }
  // An unmatched errno equal to a table code moves out of its way: 32 becomes 1032, shown as "I/O
  // error 1032".
  if (err == 2 || err == 3 || err == 4 || err == 5 || err == 32) return 1000 + err;
  return err;
}

Error SystemInOutError(int err) {
  return InOutError(CodeForSystemError(err), err);
}

}  // namespace quav
