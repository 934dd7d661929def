#include "engine/platform/mapped_input.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace quav::detail {
namespace {

// The guard of the current thread's mapped read, if one is under way.
thread_local sigjmp_buf* tGuard = nullptr;
struct sigaction gPrevious {};
bool gInstalled = false;

void OnBus(int signal, siginfo_t* info, void* context) {
  if (tGuard != nullptr) siglongjmp(*tGuard, 1);
  // Not a mapped read of ours: whoever handled SIGBUS before handles it now.
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0 && gPrevious.sa_sigaction != nullptr) {
    gPrevious.sa_sigaction(signal, info, context);
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(signal);
  } else {
    // The faulting access runs again on return, and then ends the process as it would have.
    ::signal(SIGBUS, SIG_DFL);
  }
}

bool InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = OnBus;
    // Not blocked while handled: the jump out of the handler leaves the mask as it was.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    gInstalled = sigaction(SIGBUS, &action, &gPrevious) == 0;
  });
  return gInstalled;
}

// `take` over mapped bytes; false when reading them faulted. A fault can only come from a load of
// the mapped bytes, and those happen between the steps of `take` (such as an append to a list),
// never inside one, so the jump out leaves its data whole; the caller undoes what it gained.
bool Guarded(MappedReader::Take take, void* context, const char* in, std::size_t size) {
  sigjmp_buf guard;
  if (sigsetjmp(guard, 0) != 0) {
    tGuard = nullptr;
    return false;
  }
  tGuard = &guard;
  try {
    take(context, in, size);
  } catch (...) {
    // Such as std::bad_alloc from an append: the guard's frame ends here, so no later fault may
    // jump to it.
    tGuard = nullptr;
    throw;
  }
  tGuard = nullptr;
  return true;
}

}  // namespace

MappedReader::MappedReader(int fd, std::uint64_t begin, std::uint64_t end, std::size_t window)
    : fd_(fd), end_(end), window_(std::max(window, kLeastMapWindow)), usable_(end > begin) {}

MappedReader::~MappedReader() {
  Unmap();
}

void MappedReader::Unmap() {
  if (map_ != nullptr) munmap(const_cast<char*>(map_), length_);
  map_ = nullptr;
  length_ = 0;
}

bool MappedReader::Cover(std::uint64_t offset) {
  if (map_ != nullptr && offset >= base_ && offset < base_ + length_) return true;
  Unmap();
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t base = offset / page * page;
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(window_, end_ - base));
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(base));
  if (map == MAP_FAILED) return false;
  madvise(map, length, MADV_SEQUENTIAL);
  map_ = static_cast<const char*>(map);
  base_ = base;
  length_ = length;
  return true;
}

std::optional<std::size_t> MappedReader::Read(std::uint64_t offset, std::size_t length, Take take,
                                              void* context) {
  if (!usable_ || length == 0 || offset >= end_) return std::nullopt;
  if (!InstallHandler()) {
    usable_ = false;
    return std::nullopt;
  }
  if (!Cover(offset)) {
    usable_ = false;  // a file system that cannot map, say: read() serves from here on
    return std::nullopt;
  }
  const auto consumed =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, base_ + length_ - offset));
  struct stat st {};
  if (!Guarded(take, context, map_ + (offset - base_), consumed) || fstat(fd_, &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) < offset + consumed) {
    usable_ = false;
    Unmap();
    return std::nullopt;
  }
  return consumed;
}

}  // namespace quav::detail
