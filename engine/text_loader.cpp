/*
 * Reads a descriptor whole into a TextBuffer, then flattens it in place, so no second buffer is
 * needed. LoadWorkText opens a file by name. LoadWorkTextFromDescriptor reads from wherever the
 * descriptor already stands. Both empty the buffer first.
 */
#include "engine/text_loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/error.h"
#include "engine/internal/flatten.h"
#include "engine/platform/input_file.h"
#include "engine/platform/unique_fd.h"

namespace quav {
namespace {

using detail::UniqueFd;

// Reads `fd` to its end into `buffer`, starting with room for `expected` bytes.
void ReadAll(int fd, std::size_t expected, TextBuffer& buffer) {
  // One byte more than the size we were told, so that reaching it shows the file grew.
  buffer.Reserve(expected + 1 > 64 * 1024 ? expected + 1 : 64 * 1024);
  std::size_t length = 0;
  for (;;) {
    // Resize comes before Reserve so that the bytes read so far count as content and are kept.
    // Example: a file of 70000 bytes fills the first 65536, then the buffer grows to 131072.
    if (length == buffer.capacity()) {
      buffer.Resize(length);
      buffer.Reserve(buffer.capacity() * 2);
    }
    const ssize_t got = read(fd, buffer.data() + length, buffer.capacity() - length);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // errno is copied first, since Release's own calls could overwrite it. The release leaves
      // the buffer empty after a failure.
      buffer.Release();
      throw SystemInOutError(err);
    }
    length += static_cast<std::size_t>(got);
  }
  buffer.Resize(FlattenInPlace(buffer.data(), length));
}

}  // namespace

std::size_t FlattenInPlace(char* data, std::size_t size) {
  // A fresh state treats the data as the start of a text, so a 0x1A as its first byte ends it.
  detail::FlattenState state;
  return detail::FlattenPiece(data, data, size, state);
}

void LoadWorkText(const std::string& fileName, TextBuffer& workText) {
  // Emptied before opening, so a failure in OpenInput also leaves the buffer empty.
  workText.Release();
  struct stat st {};
  UniqueFd file(detail::OpenInput(fileName, false, st));
  const int fd = file.get();
  const std::size_t size = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  ReadAll(fd, size, workText);
}

void LoadWorkTextFromDescriptor(int fd, TextBuffer& workText) {
  workText.Release();
  struct stat st {};
  std::size_t expected = 0;
  // A failed fstat, a non-regular input, or an offset at or past the end gives 0: the read still
  // runs to the end, starting from 64 KiB.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t here = lseek(fd, 0, SEEK_CUR);
    if (here >= 0 && here < st.st_size) expected = static_cast<std::size_t>(st.st_size - here);
  }
  ReadAll(fd, expected, workText);
}

}  // namespace quav
