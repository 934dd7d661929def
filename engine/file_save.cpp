#include "engine/file_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "engine/error.h"

namespace quav {
namespace {

[[noreturn]] void ThrowCreate(const std::string& fileName) {
  throw Error(ErrorKind::kCreateFile, 0, "Cannot create file " + fileName);
}
[[noreturn]] void ThrowWrite() {
  throw Error(ErrorKind::kWrite, 0, "Stream write error");
}

bool WriteBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

bool WriteContent(int fd, const ContentProducer& produce) {
  off_t written = 0;
  return produce([&](std::string_view piece) {
    if (!WriteBytes(fd, piece)) return false;
    // Start putting this piece on the disk now, so that the flush at the end has less to wait
    // for; only a hint, for files that support it.
    sync_file_range(fd, written, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
    written += static_cast<off_t>(piece.size());
    return true;
  });
}

void WriteDirect(const std::string& path, const std::string& fileName,
                 const ContentProducer& produce) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) ThrowCreate(fileName);
  const bool written = WriteContent(fd, produce);
  const bool closed = close(fd) == 0;
  if (!written || !closed) ThrowWrite();
}

}  // namespace

void SaveFile(const std::string& fileName, const ContentProducer& produce) {
  std::string target = fileName;
  struct stat st {};
  bool exists = lstat(fileName.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(fileName.c_str(), resolved) != nullptr) {
      target = resolved;
      exists = stat(target.c_str(), &st) == 0;
    } else {
      exists = false;  // a dangling link: writing through it creates the file it names
    }
  }
  if (exists && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) ThrowCreate(fileName);
    WriteDirect(target, fileName, produce);
    return;
  }

  const auto slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = folder + "." + base + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    // A folder we may not add to can still hold a file we may overwrite; then do without the
    // atomic replace rather than refuse the save.
    if (exists && (errno == EACCES || errno == EPERM) && access(target.c_str(), W_OK) == 0) {
      WriteDirect(target, fileName, produce);
      return;
    }
    ThrowCreate(fileName);
  }
  if (exists) {
    fchmod(fd, st.st_mode & 07777);
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Only root may give the file away; anyone else keeps the new file as their own.
    }
  } else {
    fchmod(fd, 0666 & ~CurrentUmask());
  }
  const bool written = WriteContent(fd, produce) && fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  if (!written || !closed) {
    unlink(temp.c_str());
    ThrowWrite();
  }
  if (rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    ThrowCreate(fileName);
  }
}

}  // namespace quav
