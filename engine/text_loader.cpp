#include "engine/text_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "engine/error.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quav {
namespace {

constexpr int kLockedByOther = 32;

inline char Flatten(unsigned char c) {
  // One unsigned compare covers both ends of the kept range 0x20..0x7A.
  return static_cast<unsigned char>(c - 0x20) > 0x5A ? ' ' : static_cast<char>(c);
}

// Handles one byte by the rules; returns false at the end-of-text mark.
inline bool Step(unsigned char c, char* out, std::size_t& w, bool& lineStart) {
  if (lineStart && c == 0x1A) return false;
  lineStart = false;
  if (c == '\n') {
    lineStart = true;
  } else if (c != '\r') {
    out[w++] = Flatten(c);
  }
  return true;
}

int CodeForOpenFailure(int err, const std::string& fileName) {
  switch (err) {
    case ENOENT: {
      // A missing folder on the way to the file is a bad name rather than a missing file.
      const auto slash = fileName.find_last_of('/');
      if (slash == std::string::npos || slash == 0) return 2;
      struct stat st {};
      const std::string folder = fileName.substr(0, slash);
      if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 3;
      return 2;
    }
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
    default:
      return err;
  }
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads `fd` to its end into `buffer`, starting with room for `expected` bytes.
void ReadAll(int fd, std::size_t expected, TextBuffer& buffer) {
  // One byte more than the size we were told, so that reaching it shows the file grew.
  buffer.Reserve(expected + 1 > 64 * 1024 ? expected + 1 : 64 * 1024);
  std::size_t length = 0;
  for (;;) {
    if (length == buffer.capacity()) {
      buffer.Resize(length);
      buffer.Reserve(buffer.capacity() * 2);
    }
    const ssize_t got = read(fd, buffer.data() + length, buffer.capacity() - length);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      buffer.Release();
      throw InOutError(err == EISDIR ? 5 : err);
    }
    length += static_cast<std::size_t>(got);
  }
  buffer.Resize(FlattenInPlace(buffer.data(), length));
}

}  // namespace

std::size_t FlattenInPlace(char* data, std::size_t size) {
  auto* in = reinterpret_cast<unsigned char*>(data);
  std::size_t r = 0;
  std::size_t w = 0;
  bool lineStart = true;
#if defined(__SSE2__)
  // Line breaks are rare next to ordinary bytes: sixteen bytes at a time are filtered and stored
  // whole when none of them is a CR or LF, and only the blocks holding one go byte by byte. The
  // output never runs ahead of the input, so storing in place is safe.
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i low = _mm_set1_epi8(0x20);
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i top = _mm_set1_epi8(static_cast<char>(0x5A ^ 0x80));
  const __m128i space = _mm_set1_epi8(' ');
  while (r + 16 <= size) {
    if (lineStart) {
      if (in[r] == 0x1A) return w;
      lineStart = false;
    }
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + r));
    const int breaks = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)));
    if (breaks == 0) {
      // Outside 0x20..0x7A means (c - 0x20) > 0x5A unsigned; SSE2 compares signed, so bias both.
      const __m128i shifted = _mm_xor_si128(_mm_sub_epi8(v, low), bias);
      const __m128i outside = _mm_cmpgt_epi8(shifted, top);
      const __m128i kept = _mm_or_si128(_mm_and_si128(outside, space), _mm_andnot_si128(outside, v));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(data + w), kept);
      w += 16;
      r += 16;
      continue;
    }
    alignas(16) unsigned char block[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(block), v);
    for (int i = 0; i < 16; ++i) {
      if (!Step(block[i], data, w, lineStart)) return w;
    }
    r += 16;
  }
#endif
  for (; r < size; ++r) {
    if (!Step(in[r], data, w, lineStart)) break;
  }
  return w;
}

void LoadWorkText(const std::string& fileName, TextBuffer& workText) {
  workText.Release();
  const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    throw InOutError(CodeForOpenFailure(err, fileName));
  }
  Descriptor file(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0) throw InOutError(errno);
  if (S_ISDIR(st.st_mode)) throw InOutError(5);
  if (S_ISREG(st.st_mode)) {
    // A shared lock of our own open file, so that it conflicts with a writer's lock whichever
    // process holds it; file systems without locks simply go without.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      const int err = errno;
      if (err == EAGAIN || err == EACCES) throw InOutError(kLockedByOther);
      if (err != ENOLCK && err != EINVAL && err != EOPNOTSUPP) throw InOutError(err);
    }
  }
  ReadAll(fd, S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0, workText);
}

void LoadWorkTextFromDescriptor(int fd, TextBuffer& workText) {
  workText.Release();
  struct stat st {};
  std::size_t expected = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t here = lseek(fd, 0, SEEK_CUR);
    if (here >= 0 && here < st.st_size) expected = static_cast<std::size_t>(st.st_size - here);
  }
  ReadAll(fd, expected, workText);
}

}  // namespace quav
