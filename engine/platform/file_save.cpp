#include "engine/file_save.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <random>

#include "engine/error.h"
#include "engine/platform/folder_flush.h"
#include "engine/platform/signals_taken.h"
#include "engine/platform/unique_fd.h"

namespace quav {
namespace {

// `err`: the errno of the call that failed, 0 when no call did.
[[noreturn]] void ThrowCreate(const std::string& fileName, int err) {
  throw Error(ErrorKind::kCreateFile, 0, "Cannot create file " + fileName, err);
}
[[noreturn]] void ThrowWrite(int err) {
  throw Error(ErrorKind::kWrite, 0, "Stream write error", err);
}

using detail::UniqueFd;

// Opening a FIFO waits for a reader, and a signal may cut that wait short.
int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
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

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Writes the content from the descriptor's offset on; more than `limit` bytes is a failure, as a
// producer that hands out more the second time would overrun the room reserved for it.
bool WriteContent(int fd, const ContentProducer& produce, std::uint64_t limit = kNoLimit,
                  std::uint64_t* total = nullptr) {
  std::uint64_t written = 0;
  const bool whole = produce([&](std::string_view piece) {
    if (piece.size() > limit - written) {
      errno = 0;  // no call failed: the content grew since it was measured
      return false;
    }
    if (!WriteBytes(fd, piece)) return false;
    // Start putting this piece on the disk now, so that the flush at the end has less to wait
    // for; only a hint, for files that support it.
    sync_file_range(fd, static_cast<off_t>(written), static_cast<off_t>(piece.size()),
                    SYNC_FILE_RANGE_WRITE);
    written += piece.size();
    return true;
  });
  if (total != nullptr) *total = written;
  return whole;
}

std::uint64_t MeasureContent(const ContentProducer& produce) {
  std::uint64_t size = 0;
  if (!produce([&](std::string_view piece) {
        size += piece.size();
        return true;
      })) {
    ThrowWrite(0);
  }
  return size;
}

// Where a name ends up once the links of its last component are followed: the folder to open
// and the entry in it. Components before the last are left to the kernel, which follows them
// when the folder is opened.
struct Place {
  std::string folder;
  std::string entry;
};

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The kernel gives up after this many links in one lookup.
constexpr int kMostLinks = 40;

bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Where the link `path` leads; empty when it cannot be read.
std::optional<std::string> LinkTarget(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = readlink(path.c_str(), target.data(), target.size());
  if (length <= 0) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  // A relative link is read from the folder that holds it.
  return target.front() == '/' ? target : FolderOf(path) + target;
}

// Empty for a loop.
std::optional<Place> FollowLinks(std::string path) {
  for (int links = 0; links <= kMostLinks; ++links) {
    if (!IsLink(path)) {
      const std::string folder = FolderOf(path);
      return Place{folder.empty() ? "." : folder, path.substr(folder.size())};
    }
    std::optional<std::string> next = LinkTarget(path);
    if (!next) return std::nullopt;
    path = std::move(*next);
  }
  return std::nullopt;
}

// O_RDONLY so that the folder can be flushed; a folder the user may not list can still be
// written to, and is then opened only as a place.
UniqueFd OpenFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return UniqueFd(fd);
}

// A rename is on the disk only once its folder is. File systems that cannot flush a folder, and
// a folder opened only as a place, say so with EINVAL or EBADF; that is no failure of the save.
// Any other failure comes after the rename, which took effect: the file is saved, only perhaps
// not yet on the disk. Returns the errno of such a failure, 0 when the folder was flushed.
std::atomic<int> folderFlushFailure{0};  // see ScopedFolderFlushFailure

int FlushFolder(int folder) {
  if (const int forced = folderFlushFailure.load(); forced != 0) return forced;
  if (fsync(folder) != 0 && errno != EINVAL && errno != EBADF && errno != EROFS) return errno;
  return 0;
}

// The temporary file that a signal ending the program takes with it. Saves take turns, so one
// slot is enough; the handler reads it, so it holds plain data only.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::mutex saveTurn;
std::atomic<int> pendingFolder{-1};
char pendingName[16];

extern "C" void RemovePendingTemp(int signal) {
  const int folder = pendingFolder.load();
  if (folder >= 0) unlinkat(folder, pendingName, 0);
  // Back to the usual effect: the signal stays blocked until this handler returns, and is then
  // delivered again with its default action.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// While held, the ending signals cannot arrive between making or renaming the temporary file
// and noting it.
class EndingSignalsBlocked {
 public:
  EndingSignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kEndingSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~EndingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  EndingSignalsBlocked(const EndingSignalsBlocked&) = delete;
  EndingSignalsBlocked& operator=(const EndingSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

using EndingSignalsCaught = SignalsTaken<std::size(kEndingSignals)>;

// A temporary file in `folder`, removed again unless it was renamed into place: on every way
// out of the save, and by the ending signals that would otherwise kill the program with it.
// Where the file system can (O_TMPFILE), the file has no name at all until it is whole, so that
// not even SIGKILL or a crash while it is written leaves one behind; it is then linked in under
// its final name, or under a temporary one and renamed over the old file at once, with the
// ending signals held off in between.
class TempFile {
 public:
  TempFile(int folder, mode_t mode) : folder_(folder) {
    // Linked in later through /proc/self/fd: without it, the file is named from the start.
    struct stat fds {};
    if (stat("/proc/self/fd", &fds) == 0) {
      fd_ = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    }
    if (fd_ >= 0) {
      unnamed_ = true;
      return;
    }
    const EndingSignalsBlocked blocked;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      NewName();
      fd_ = openat(folder, name_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) return;
    std::memcpy(pendingName, name_, sizeof name_);
    pendingFolder.store(folder);
  }

  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (unnamed_) return;
    const EndingSignalsBlocked blocked;
    if (pendingFolder.load() >= 0) unlinkat(folder_, name_, 0);
    pendingFolder.store(-1);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Writes the whole content and puts it on the disk. A named file is closed here; an unnamed
  // one stays open, as it is reached only through its descriptor until it is linked in.
  bool Fill(const ContentProducer& produce) {
    const bool written = WriteContent(fd_, produce) && fsync(fd_) == 0;
    if (unnamed_) return written;
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0 && written;
  }

  // Renames the file to `entry`; `onlyNew` refuses to replace a file that has appeared there.
  bool RenameTo(const std::string& entry, bool onlyNew) {
    const EndingSignalsBlocked blocked;
    if (unnamed_) return LinkTo(entry, onlyNew);
    int done = renameat2(folder_, name_, folder_, entry.c_str(), onlyNew ? RENAME_NOREPLACE : 0);
    if (done != 0 && onlyNew && errno == EINVAL) {
      done = renameat(folder_, name_, folder_, entry.c_str());  // no RENAME_NOREPLACE here
    }
    if (done == 0) pendingFolder.store(-1);
    return done == 0;
  }

 private:
  // A short name, so that a name of 255 bytes can be saved too.
  void NewName() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::snprintf(name_, sizeof name_, ".quav-");
    for (int i = 6; i < 12; ++i) name_[i] = kLetters[random() % (sizeof kLetters - 1)];
    name_[12] = '\0';
  }

  // Gives the unnamed file the name `entry` in the folder, which must be free. Through
  // /proc/self/fd, which any user may link from; AT_EMPTY_PATH needs a privilege.
  bool Link(const char* entry) const {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
    if (linkat(AT_FDCWD, path, folder_, entry, AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return linkat(fd_, "", folder_, entry, AT_EMPTY_PATH) == 0;
  }

  // With the ending signals blocked. A new file gets its name in one step; an old one is
  // replaced by a rename, from a temporary name that lives only between the two calls.
  bool LinkTo(const std::string& entry, bool onlyNew) {
    if (onlyNew) return Link(entry.c_str()) && CloseLinked();
    bool linked = false;
    for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
      NewName();
      linked = Link(name_);
      if (!linked && errno != EEXIST) return false;
    }
    if (!linked) return false;
    if (renameat(folder_, name_, folder_, entry.c_str()) != 0) {
      const int err = errno;
      unlinkat(folder_, name_, 0);
      errno = err;
      return false;
    }
    return CloseLinked();
  }

  // The file is in place and on the disk; a failure to close it can no longer lose anything.
  bool CloseLinked() {
    close(fd_);
    fd_ = -1;
    return true;
  }

  // Declared first: the signals are caught before the file exists and let go after it is gone.
  EndingSignalsCaught caught_{kEndingSignals, RemovePendingTemp};
  int folder_;
  int fd_ = -1;
  bool unnamed_ = false;
  char name_[16] = {};
};

// An ending signal that arrives while the old file is written over in place waits until the
// file holds the whole new content: ending there would leave neither the old file nor the new.
std::atomic<int> deferredSignal{0};

extern "C" void DeferSignal(int signal) {
  int none = 0;
  deferredSignal.compare_exchange_strong(none, signal);
}

class EndingSignalsDeferred {
 public:
  // Cleared before the signals are caught, so that none that arrives is forgotten.
  EndingSignalsDeferred() {
    deferredSignal.store(0);
    caught_.emplace(kEndingSignals, DeferSignal);
  }
  ~EndingSignalsDeferred() {
    // Back to the usual effect, which the signal that waited then has.
    caught_.reset();
    if (const int signal = deferredSignal.exchange(0); signal != 0) std::raise(signal);
  }
  EndingSignalsDeferred(const EndingSignalsDeferred&) = delete;
  EndingSignalsDeferred& operator=(const EndingSignalsDeferred&) = delete;

 private:
  std::optional<EndingSignalsCaught> caught_;
};

// A new file in `entry` of `folder`, made in one step from the caller's point of view.
SaveOutcome CreateAtomically(const std::string& fileName, int folder, const std::string& entry,
                             const ContentProducer& produce) {
  TempFile temp(folder, 0666);
  if (!temp.valid()) ThrowCreate(fileName, errno);
  if (!temp.Fill(produce)) ThrowWrite(errno);
  if (!temp.RenameTo(entry, true)) ThrowCreate(fileName, errno);
  return {FlushFolder(folder)};
}

// Extended attributes (an ACL, a user's notes) would not move to the new file; the security
// label does not count, every file has one where it is used and the folder gives the new one.
bool HasExtendedAttributes(int fd) {
  char names[4096];
  const ssize_t length = flistxattr(fd, names, sizeof names);
  if (length < 0) return errno == ERANGE;
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    if (std::strcmp(names + at, "security.selinux") != 0) return true;
  }
  return false;
}

// Replaces the regular file `st`, opened as `file`, by a new one that has its owner and mode.
// Returns false, with the file untouched, where that would lose something.
bool TryReplace(const std::string& fileName, const struct stat& st, const ContentProducer& produce,
                SaveOutcome& outcome) {
  if (st.st_nlink != 1) return false;
  const auto place = FollowLinks(fileName);
  if (!place) return false;
  const UniqueFd folder = OpenFolder(place->folder);
  struct stat there {};
  // The name must lead to this file's own entry; /proc/self/fd/N of a deleted file does not.
  if (!folder.valid() ||
      fstatat(folder.get(), place->entry.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      there.st_dev != st.st_dev || there.st_ino != st.st_ino) {
    return false;
  }
  TempFile temp(folder.get(), 0600);
  if (!temp.valid()) return false;
  struct stat made {};
  if (fstat(temp.fd(), &made) != 0) return false;
  // Only root may give a file away; anyone else keeps another user's file by writing it in place.
  if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
      fchown(temp.fd(), st.st_uid, st.st_gid) != 0) {
    return false;
  }
  // After fchown, which clears the set-user-ID and set-group-ID bits.
  if (fchmod(temp.fd(), st.st_mode & 07777) != 0) return false;
  if (!temp.Fill(produce)) ThrowWrite(errno);
  // A sticky folder or a file mounted over can still refuse the rename.
  if (!temp.RenameTo(place->entry, false)) return false;
  outcome.folderSyncError = FlushFolder(folder.get());
  return true;
}

// Overwrites the regular file `fd` from its start, once the whole content is sure to fit.
void OverwriteInPlace(int fd, const ContentProducer& produce) {
  const std::uint64_t size = MeasureContent(produce);
  // The kernel cuts a write off at the file size limit, and fallocate that keeps the size does
  // not check it: check it here.
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size > limit.rlim_cur) {
    ThrowWrite(EFBIG);
  }
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) ThrowWrite(EFBIG);
  // FALLOC_FL_KEEP_SIZE: the room is taken, but the file still reads as the old one.
  int reserved = 0;
  if (size > 0) {
    do {
      reserved = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    } while (reserved != 0 && errno == EINTR);
  }
  if (reserved != 0) ThrowWrite(errno);
  const EndingSignalsDeferred deferred;
  std::uint64_t written = 0;
  if (!WriteContent(fd, produce, size, &written) ||
      ftruncate(fd, static_cast<off_t>(written)) != 0 || fsync(fd) != 0) {
    ThrowWrite(errno);
  }
}

// A write past the file size limit raises SIGXFSZ, which would end the program with the list
// unsaved; ignored during a save, the write fails with EFBIG instead, and the save with kWrite,
// as on a full disk.
constexpr int kFileSizeSignal[] = {SIGXFSZ};

// Whether `folder` is the folder of the program's own descriptors, /proc/self/fd (also reached
// as /dev/fd, /proc/PID/fd or by a relative path), or the calling thread's.
bool IsOwnDescriptorFolder(const std::string& folder) {
  struct stat st {};
  if (stat(folder.empty() ? "." : folder.c_str(), &st) != 0) return false;
  for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    struct stat fds {};
    if (stat(own, &fds) == 0 && fds.st_dev == st.st_dev && fds.st_ino == st.st_ino) return true;
  }
  return false;
}

// The descriptor of this process that `path` names, directly or through links: /dev/stdout,
// /dev/fd/N, /proc/self/fd/N. Opening such a name would open the file behind the descriptor
// anew, from its start; the program's own descriptor is where the user means the content to go.
std::optional<int> OwnDescriptor(std::string path) {
  for (int links = 0; links <= kMostLinks; ++links) {
    const std::string folder = FolderOf(path);
    const std::string entry = path.substr(folder.size());
    int fd = 0;
    const char* end = entry.data() + entry.size();
    const auto [stop, ec] = std::from_chars(entry.data(), end, fd);
    if (!entry.empty() && ec == std::errc() && stop == end && IsOwnDescriptorFolder(folder)) {
      return fd;
    }
    std::optional<std::string> next = IsLink(path) ? LinkTarget(path) : std::nullopt;
    if (!next) return std::nullopt;
    path = std::move(*next);
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

ScopedFolderFlushFailure::ScopedFolderFlushFailure(int error)
    : previous_(folderFlushFailure.exchange(error)) {}

ScopedFolderFlushFailure::~ScopedFolderFlushFailure() {
  folderFlushFailure.store(previous_);
}

}  // namespace detail

SaveOutcome SaveFile(const std::string& fileName, const ContentProducer& produce) {
  const std::lock_guard<std::mutex> turn(saveTurn);
  const SignalsTaken sizeSignalIgnored(kFileSizeSignal, SIG_IGN);
  if (const std::optional<int> own = OwnDescriptor(fileName)) {
    // Written at the descriptor's own place, as the program's output would be, and left open.
    // Only where a program's output may go: a socket (the window's own display connection,
    // say) or an inner descriptor of the system's is no place for a list.
    const int flags = fcntl(*own, F_GETFL);
    struct stat st {};
    if (flags < 0 || fstat(*own, &st) != 0) ThrowCreate(fileName, errno);
    if ((flags & O_ACCMODE) == O_RDONLY) ThrowCreate(fileName, EBADF);
    if (!(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
      ThrowCreate(fileName, 0);
    }
    if (!WriteContent(*own, produce)) ThrowWrite(errno);
    return {};
  }
  // Opening without O_CREAT follows links and checks the rights just as the kernel does for `>`,
  // and tells an existing file from a new name without making one.
  UniqueFd probe(OpenRetrying(fileName.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (!probe.valid()) {
    if (errno != ENOENT) ThrowCreate(fileName, errno);
    // A new name, or a dangling link: the file the name leads to is made.
    const auto place = FollowLinks(fileName);
    if (!place) ThrowCreate(fileName, errno);
    if (place->entry.empty() || place->entry == "." || place->entry == "..") {
      ThrowCreate(fileName, EISDIR);
    }
    const UniqueFd folder = OpenFolder(place->folder);
    if (!folder.valid()) ThrowCreate(fileName, errno);
    return CreateAtomically(fileName, folder.get(), place->entry, produce);
  }
  // Opening the file once more with O_CREAT adds the checks `>` meets in sticky folders
  // (protected_regular, protected_fifos); the file exists, so nothing is made.
  UniqueFd file(OpenRetrying(fileName.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666));
  struct stat st {};
  struct stat probed {};
  if (!file.valid() || fstat(file.get(), &st) != 0 || fstat(probe.get(), &probed) != 0 ||
      st.st_dev != probed.st_dev || st.st_ino != probed.st_ino) {
    ThrowCreate(fileName, errno);
  }
  probe.Close();

  if (!S_ISREG(st.st_mode)) {
    if (!WriteContent(file.get(), produce) || !file.Close()) ThrowWrite(errno);
    return {};
  }
  SaveOutcome replaced;
  if (!HasExtendedAttributes(file.get()) && TryReplace(fileName, st, produce, replaced)) {
    return replaced;
  }
  OverwriteInPlace(file.get(), produce);
  if (!file.Close()) ThrowWrite(errno);
  return {};
}

}  // namespace quav
