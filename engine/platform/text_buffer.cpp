#include "engine/text_buffer.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

namespace quav {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// ThreadSanitizer does not see mremap(): pages that a remap moves onto a range another thread
// unmapped still count as that thread's, and every write to them is reported as a race. Under it
// a buffer grows by a new mapping and a copy instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMayRemap = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kMayRemap = false;
#else
constexpr bool kMayRemap = true;
#endif
#else
constexpr bool kMayRemap = true;
#endif

std::size_t RoundToPages(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

char* MapAnonymous(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only a hint: without huge pages the buffer works the same, just slower to touch.
  if (bytes >= kHugePage) madvise(p, bytes, MADV_HUGEPAGE);
  return static_cast<char*>(p);
}

// One released small mapping per thread, handed to that thread's next buffer. A run that scans
// thousands of small files on several threads would otherwise map and unmap a buffer for each, and
// every unmapping makes the process's other threads flush their address translations and wait on
// the kernel's lock of the address space: the kernel then takes more time than the scans.
constexpr std::size_t kSpareLimit = std::size_t{1} << 20;
struct SpareMapping {
  char* data = nullptr;
  std::size_t bytes = 0;
  bool kept = false;  // the key below unmaps it when its thread ends
};
// Trivially destructible: glibc allocates to register a thread_local's destructor on a thread's
// first use of it and ends the process when that fails, which a thread that starts under a tight
// memory limit met. The spare is unmapped at the end of its thread by a key's destructor instead,
// whose registration allocates nothing.
thread_local SpareMapping spare;

struct SpareKey {
  pthread_key_t key{};
  bool made = false;
  SpareKey() {
    made = pthread_key_create(&key, [](void* p) {
             auto* s = static_cast<SpareMapping*>(p);
             if (s->data != nullptr) munmap(s->data, s->bytes);
             s->data = nullptr;
             s->bytes = 0;
           }) == 0;
  }
};

// Whether this thread may keep a spare: one is unmapped when the thread ends.
bool MayKeepSpare() {
  static const SpareKey key;
  if (!spare.kept) spare.kept = key.made && pthread_setspecific(key.key, &spare) == 0;
  return spare.kept;
}

}  // namespace

TextBuffer::~TextBuffer() {
  Release();
}

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void TextBuffer::Reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  const std::size_t bytes = RoundToPages(capacity);
  if (data_ != nullptr && kMayRemap) {
    // Growing moves the pages rather than copying them: a buffer that grows to the size of a
    // large input never needs twice its size at once.
    void* moved = mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    if (bytes >= kHugePage) madvise(moved, bytes, MADV_HUGEPAGE);
    data_ = static_cast<char*>(moved);
    capacity_ = bytes;
    return;
  }
  if (data_ != nullptr) {
    // Where remapping is not to be used: a new mapping, the bytes copied over.
    char* grown = MapAnonymous(bytes);
    std::memcpy(grown, data_, capacity_);
    munmap(data_, capacity_);
    data_ = grown;
    capacity_ = bytes;
    return;
  }
  if (spare.data != nullptr && spare.bytes >= bytes) {
    data_ = std::exchange(spare.data, nullptr);
    capacity_ = std::exchange(spare.bytes, 0);
    return;
  }
  data_ = MapAnonymous(bytes);
  capacity_ = bytes;
}

void TextBuffer::Release() {
  if (data_ != nullptr && capacity_ <= kSpareLimit && capacity_ > spare.bytes && MayKeepSpare()) {
    std::swap(data_, spare.data);
    std::swap(capacity_, spare.bytes);
  }
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace quav
