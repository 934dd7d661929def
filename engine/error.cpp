#include "engine/error.h"

namespace quav {

std::string Error::WithFullStop(std::string_view message) {
  std::string text(message);
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) {
    text += '.';
  }
  return text;
}

Error InOutError(int code) {
  switch (code) {
    case 2:
      return Error(ErrorKind::kInOut, code, "File not found");
    case 3:
      return Error(ErrorKind::kInOut, code, "Invalid filename");
    case 4:
      return Error(ErrorKind::kInOut, code, "Too many open files");
    case 5:
      return Error(ErrorKind::kInOut, code, "File access denied");
    default:
      return Error(ErrorKind::kInOut, code, "I/O error " + std::to_string(code));
  }
}

}  // namespace quav
