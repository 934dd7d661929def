#include "engine/platform/input_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "engine/error.h"
#include "engine/platform/unique_fd.h"

namespace quav::detail {
namespace {

constexpr int kLockedByOther = 32;

int CodeForOpenFailure(int err, const std::string& fileName) {
  if (err == ENOENT) {
    // A missing folder on the way to the file is a bad name rather than a missing file.
    const auto slash = fileName.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return 2;
    struct stat st {};
    const std::string folder = fileName.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 3;
    return 2;
  }
  return CodeForSystemError(err);
}

}  // namespace

std::size_t ReadAt(int fd, char* data, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SystemInOutError(errno);
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

int OpenInput(const std::string& fileName, bool fifoNoWait, struct stat& st) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  // Opening a FIFO waits for a writer; without waiting, a front end can still stop the scan.
  if (fifoNoWait && stat(fileName.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) flags |= O_NONBLOCK;
  const int fd = open(fileName.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    throw InOutError(CodeForOpenFailure(err, fileName), err);
  }
  UniqueFd file(fd);
  if (fstat(fd, &st) != 0) throw SystemInOutError(errno);
  if (S_ISDIR(st.st_mode)) throw InOutError(5, EISDIR);
  if (S_ISREG(st.st_mode)) {
    // Shared locks of our own open file, so that they conflict with a writer's lock whichever
    // process holds it and whichever kind it took; file systems without locks simply go without.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      const int err = errno;
      if (err == EAGAIN || err == EACCES) throw InOutError(kLockedByOther, err);
      if (err != ENOLCK && err != EINVAL && err != EOPNOTSUPP) throw SystemInOutError(err);
    }
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) throw InOutError(kLockedByOther, err);
      if (err != ENOLCK && err != EINVAL && err != EOPNOTSUPP) throw SystemInOutError(err);
    }
  }
  return file.Release();
}

}  // namespace quav::detail
