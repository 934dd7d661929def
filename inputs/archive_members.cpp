#include "inputs/archive_members.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/error.h"
#include "inputs/archive_sources.h"
#include "inputs/content_sniff.h"
#include "inputs/named_error.h"
#include "inputs/peeked_source.h"
#include "inputs/read_ahead.h"

namespace quav::inputs {

using namespace detail::archives;

namespace {

// Members at least this large, or of unknown size, are decoded on a thread of their own.
constexpr la_int64_t kReadAheadFrom = la_int64_t{4} << 20;

// Whether a member's first bytes make it worth opening as a compressed file or an archive. A tar
// header is told by its checksum, which a text does not pass by chance; the weaker signs of cpio
// and legacy lzma data are left as text.
bool Opens(const Announcement& announced) {
  return announced.strong || (announced.kind != nullptr && std::strcmp(announced.kind, "tar") == 0);
}

// Whether the first bytes announce an archive rather than a compressed stream.
bool IsArchiveKind(const Announcement& announced) {
  for (const char* kind : {"zip", "7z", "tar"}) {
    if (std::strcmp(announced.kind, kind) == 0) return true;
  }
  return false;
}

void VisitMembers(archive* a, archive_entry* entry, int first, const std::string& name,
                  const MemberVisit& visit, Nesting& nesting, int above, const Feed* feed = nullptr,
                  GzipFeed* gzip = nullptr);

// Opens the member `name`, whose first bytes announce `announced`, as a compressed file or an
// archive with `above` layers above it, and visits what it holds. Whatever keeps it from being
// opened is given to `visit` as the member's error, so that the walk goes on. A compressed member
// is only decompressed here: whether what comes out is an archive is told by its own first bytes
// when it is visited in turn, since libarchive would take a text that begins with a block of
// zeros for an empty tar, and a member cannot be read a second time.
void VisitNested(ByteSource& source, const Announcement& announced, const std::string& name,
                 const MemberVisit& visit, Nesting& nesting, int above) {
  SourceFeed feed(source);
  std::optional<GzipFeed> gzip;
  if (std::strcmp(announced.kind, "gzip") == 0) {
    gzip.emplace(
        name, [&feed](const void** data) { return feed.Pull(data); }, nesting.bounds.warn);
  }
  const Feed& reading = gzip ? static_cast<const Feed&>(*gzip) : feed;
  std::exception_ptr error;
  try {
    archive_entry* entry = nullptr;
    int first = ARCHIVE_FATAL;
    if (std::strcmp(announced.kind, "7z") == 0) {
      // libarchive reads 7z only where it can seek: from memory, which a member is read into.
      const std::string bytes = ReadWhole([&feed](const void** data) { return feed.Pull(data); },
                                          name, nesting.bounds.inMemory);
      ArchivePtr a = OpenReader(
          [&](archive* r) { return archive_read_open_memory(r, bytes.data(), bytes.size()); },
          entry, first);
      VisitMembers(a.get(), entry, first, name, visit, nesting, above);
      return;
    }
    ArchivePtr a = OpenReader(
        [&](archive* r) {
          return gzip ? archive_read_open(r, &*gzip, nullptr, GzipFeed::Read, nullptr)
                      : archive_read_open(r, &feed, nullptr, SourceFeed::Read, nullptr);
        },
        entry, first, IsArchiveKind(announced));
    if (reading.error()) std::rethrow_exception(reading.error());
    if (!gzip && !HasFilter(a.get()) && !IsArchive(a.get())) {
      throw Error(ErrorKind::kInOut, CodeForSystemError(EIO),
                  name + ": cannot be decompressed: damaged " + announced.kind + " data");
    }
    VisitMembers(a.get(), entry, first, name, visit, nesting, above, &reading,
                 gzip ? &*gzip : nullptr);
    return;
  } catch (const Error&) {
    error = std::current_exception();
  }
  FailedSource failed(error);
  visit(name, failed);
}

// Visits the members of an open reader whose first header `first` has been read, with `above`
// layers above it (0 for the outermost input). `feed`: what the reader reads, when quav gives it
// the bytes. `gzip`: the same when it inflates gzip data, which is one more layer, and whose end
// is checked once the members were read; a mismatch there is thrown, naming `name`.
void VisitMembers(archive* a, archive_entry* entry, int first, const std::string& name,
                  const MemberVisit& visit, Nesting& nesting, int above, const Feed* feed,
                  GzipFeed* gzip) {
  const int depth = above + Layers(a) + (gzip != nullptr ? 1 : 0);
  if (depth > nesting.bounds.depth) {
    throw Error(ErrorKind::kInOut, CodeForSystemError(ELOOP),
                name + ": not read: compressed or archived more than " +
                    std::to_string(nesting.bounds.depth) + " times over");
  }
  const bool isArchive = IsArchive(a);
  for (int status = first; status != ARCHIVE_EOF; status = archive_read_next_header(a, &entry)) {
    if (status < ARCHIVE_WARN) {
      if (feed != nullptr && feed->error()) std::rethrow_exception(feed->error());
      throw ArchiveError(a, name);
    }
    if (isArchive && archive_entry_filetype(entry) != AE_IFREG) continue;
    const std::string member =
        isArchive ? name + ":" + Printable(archive_entry_pathname(entry)) : name;
    MemberSource source(a, member, archive_entry_is_encrypted(entry) != 0,
                        above > 0 ? &nesting : nullptr, feed);
    // An outermost compressed file that is no archive gives what could be read of it.
    std::optional<ReadableSoFar> soFar;
    if (above == 0 && !isArchive) soFar.emplace(source);
    ByteSource& data = soFar ? static_cast<ByteSource&>(*soFar) : source;
    {
      // Only the outermost layer reads ahead: below it the bytes are already decoded on a
      // thread of their own, and one more per layer would not make them come faster.
      std::optional<ReadAhead> ahead;
      if (above == 0 &&
          (!archive_entry_size_is_set(entry) || archive_entry_size(entry) >= kReadAheadFrom)) {
        ahead.emplace(data);
      }
      PeekedSource peeked(ahead ? static_cast<ByteSource&>(*ahead) : data);
      const Announcement announced = peeked.Announced();
      if (Opens(announced) &&
          !(nesting.bounds.whole && nesting.bounds.whole(peeked.head(), peeked.headSize()))) {
        VisitNested(peeked, announced, member, visit, nesting, depth);
      } else {
        visit(member, peeked);
      }
    }
    if (soFar) soFar->ThrowDamage();
    if (source.fatal()) return;
  }
  if (gzip != nullptr) gzip->Finish();
}

// Whether libarchive took a text for a tar or cpio archive, whose signs a text may show by chance
// (digits that begin a cpio header, a tar checksum, a block of zeros that ends a tar): the first
// header could not be read, or a tar ended at once. Read as text, a true empty tar gives nothing
// all the same, and a damaged one gives the text of its members. Not where the stream's own
// first bytes say what it is: a compressed stream that libarchive could not even start to decode
// is damaged, not a text. `inflated`: the reader reads gzip data through a GzipFeed.
bool ReadAsText(archive* a, int first, const Announcement& announced, bool inflated = false) {
  if (!HasFilter(a) && !inflated && announced.strong) return false;
  const int base = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
  if (first == ARCHIVE_EOF) return base == ARCHIVE_FORMAT_TAR;
  return first < ARCHIVE_WARN &&
         (base == 0 || base == ARCHIVE_FORMAT_TAR || base == ARCHIVE_FORMAT_CPIO);
}

}  // namespace

bool ForEachMember(const std::string& fileName, const MemberVisit& visit,
                   const MemberOptions& bounds) {
  struct stat info {};
  const bool special =
      stat(fileName.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
  // Plain text, an empty file, a folder, or a file that cannot even be opened: the plain scan
  // reads it and reports its errors as for any file.
  const Announcement announced = special ? Announcement{} : Announce(fileName);
  if (!special && announced.kind == nullptr) return false;
  if (special || std::strcmp(announced.kind, "gzip") == 0) {
    // A pipe or a device cannot be read a second time: what libarchive takes from it while
    // finding out what it holds would be lost to the plain scan. It is read here, plain or not.
    // Gzip data, which quav inflates itself, is read from a descriptor as well.
    // Opening a FIFO waits for a writer; where a stop is to be seen, it is opened without waiting
    // and the reads wait instead (see ReplayableDescriptor::ReadSome).
    const int wait = S_ISFIFO(info.st_mode) && bounds.stopped ? O_NONBLOCK : 0;
    const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | wait);
    if (fd < 0) return false;  // the plain scan says why
    try {
      ForEachMemberOfDescriptor(fd, fileName, visit, bounds);
    } catch (...) {
      close(fd);
      throw;
    }
    close(fd);
    return true;
  }
  archive_entry* entry = nullptr;
  int first = ARCHIVE_FATAL;
  const auto open = [&](archive* r) {
    return archive_read_open_filename(r, fileName.c_str(), kArchiveBlock);
  };
  ArchivePtr a = OpenReader(open, entry, first);
  if (ReadAsText(a.get(), first, announced)) {
    if (!HasFilter(a.get())) return false;  // the plain scan reads it
    a = OpenReader(open, entry, first, false);
  }
  if (!HasFilter(a.get()) && !IsArchive(a.get())) {
    if (!announced.strong) return false;
    // Data so damaged that libarchive does not know it for what its first bytes say it is.
    const char* detail = archive_error_string(a.get());
    throw Error(
        ErrorKind::kInOut, CodeForSystemError(EIO),
        fileName + ": cannot be decompressed: " +
            (detail != nullptr ? detail : std::string("damaged ") + announced.kind + " data"));
  }
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  Nesting nesting{bounds, [size] { return size; }};
  VisitMembers(a.get(), entry, first, fileName, visit, nesting, 0);
  return true;
}
// Reads a descriptor for libarchive so that a text taken for an archive can be read again from
// its first byte: a regular file (standard input redirected from one) by going back to where it
// began, anything else by keeping what was read until told to stop.
class ReplayableDescriptor : public Feed {
 public:
  // `name`: of the input, in errors.
  ReplayableDescriptor(int fd, std::string name, std::function<bool()> stopped)
      : fd_(fd), name_(std::move(name)), stopped_(std::move(stopped)) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) start_ = lseek(fd, 0, SEEK_CUR);
    if (start_ >= 0) {
      keeping_ = false;
      size_ = static_cast<std::uint64_t>(std::max<off_t>(st.st_size - start_, 0));
      headSize_ = ReadHead(fd, start_, head_);
      return;
    }
    // The first bytes of a pipe, to tell what it holds, are kept to be given first.
    while (kept_.size() < sizeof head_) {
      const ssize_t got = ReadSome();
      if (got <= 0) break;
      kept_.append(block_.data(), static_cast<std::size_t>(got));
    }
    headSize_ = std::min(kept_.size(), sizeof head_);
    std::memcpy(head_, kept_.data(), headSize_);
  }

  // For archive_read_open.
  static la_ssize_t Read(archive* a, void* self, const void** buffer) {
    auto* input = static_cast<ReplayableDescriptor*>(self);
    return input->Give(a, [input, buffer] { return input->Pull(buffer); });
  }
  // The next block, 0 at the end; throws the system's error, naming the input.
  std::size_t Pull(const void** buffer) {
    // The last block given again is no longer in use once the next one is asked for.
    if (!keeping_ && replayAt_ >= kept_.size() && !kept_.empty()) std::string().swap(kept_);
    if (replayAt_ < kept_.size()) {
      const std::size_t n = std::min(kArchiveBlock, kept_.size() - replayAt_);
      *buffer = kept_.data() + replayAt_;
      replayAt_ += n;
      return n;
    }
    const ssize_t got = ReadSome();
    if (got < 0) throw Named(name_, SystemInOutError(errno));
    if (keeping_) {
      if (kept_.size() + static_cast<std::size_t>(got) <= kMostKept) {
        kept_.append(block_.data(), static_cast<std::size_t>(got));
        replayAt_ = kept_.size();
      } else {
        keeping_ = false;
      }
    }
    *buffer = block_.data();
    return static_cast<std::size_t>(got);
  }
  // Whether all that was read so far can be given again; if so, the next reads give it first.
  bool Rewind() {
    if (start_ >= 0) return lseek(fd_, start_, SEEK_SET) == start_;
    if (!keeping_) return false;
    keeping_ = false;
    replayAt_ = 0;
    return true;
  }
  // For archive_read_set_seek_callback, in a regular file: offsets count from where it began.
  static la_int64_t Seek(archive*, void* self, la_int64_t offset, int whence) {
    auto* input = static_cast<ReplayableDescriptor*>(self);
    const off_t at =
        lseek(input->fd_, whence == SEEK_SET ? input->start_ + offset : offset, whence);
    return at < 0 ? ARCHIVE_FATAL : at - input->start_;
  }
  // Where a regular file began, or -1 for a pipe or device, which cannot be read again.
  off_t start() const { return start_; }
  // The size of the input: a regular file's from where it began, or what was read of a pipe.
  std::uint64_t size() const { return start_ >= 0 ? size_ : consumed_; }
  // Keeps nothing more: what was read is what it is.
  void Forget() { keeping_ = false; }
  // What the first bytes announce, and the bytes.
  Announcement Announced() const { return AnnounceBytes(head_, headSize_); }
  const unsigned char* head() const { return head_; }
  std::size_t headSize() const { return headSize_; }

 private:
  // Enough for libarchive to decide what a stream holds, through a few compressed blocks.
  static constexpr std::size_t kMostKept = std::size_t{4} << 20;

  // A pipe, FIFO or device is waited on a tenth of a second at a time, so that a stop is seen
  // while it stays silent (the read then gives the end); a FIFO opened without waiting for its
  // writer reads as empty until one comes.
  ssize_t ReadSome() {
    for (;;) {
      if (start_ < 0 && stopped_) {
        if (stopped_()) return 0;
        pollfd ready{fd_, POLLIN, 0};
        const int polled = poll(&ready, 1, 100);
        if (polled < 0 && errno != EINTR) return -1;
        if (polled <= 0) continue;
      }
      const ssize_t got = read(fd_, block_.data(), block_.size());
      if (got >= 0) {
        consumed_ += static_cast<std::uint64_t>(got);
        return got;
      }
      if (errno != EINTR && errno != EAGAIN) return -1;
    }
  }

  int fd_;
  std::string name_;
  std::function<bool()> stopped_;
  Block block_;
  std::string kept_;
  std::size_t replayAt_ = 0;
  bool keeping_ = true;
  off_t start_ = -1;  // where a regular file began, or -1
  std::uint64_t size_ = 0;
  std::uint64_t consumed_ = 0;
  unsigned char head_[512] = {};
  std::size_t headSize_ = 0;
};

// The bytes a ReplayableDescriptor gives, from its first, as a source.
class ReplayedSource : public ByteSource {
 public:
  explicit ReplayedSource(ReplayableDescriptor& input) : input_(input) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    if (left_ == 0) {
      const void* block = nullptr;
      left_ = input_.Pull(&block);
      at_ = static_cast<const char*>(block);
      if (left_ == 0) return 0;
    }
    const std::size_t n = std::min(size, left_);
    std::memcpy(buffer, at_, n);
    at_ += n;
    left_ -= n;
    return n;
  }

 private:
  ReplayableDescriptor& input_;
  const char* at_ = nullptr;
  std::size_t left_ = 0;
};

void ForEachMemberOfDescriptor(int fd, const std::string& name, const MemberVisit& visit,
                               const MemberOptions& bounds) {
  archive_entry* entry = nullptr;
  int first = ARCHIVE_FATAL;
  ReplayableDescriptor input(fd, name, bounds.stopped);
  const Announcement announced = input.Announced();
  // Data to be read whole though it begins as an archive does (a document that is a zip) is the
  // one member, as it would be inside an archive.
  if (bounds.whole && bounds.whole(input.head(), input.headSize())) {
    input.Forget();
    ReplayedSource whole(input);
    visit(name, whole);
    return;
  }
  // libarchive does not check the CRC-32 and the length at the end of gzip data: gzip is inflated
  // here, and libarchive reads what it holds.
  const bool gzip = announced.kind != nullptr && std::strcmp(announced.kind, "gzip") == 0;
  std::optional<GzipFeed> inflate;
  const auto open = [&](archive* r) {
    if (!gzip) {
      // A regular file lets libarchive seek, which it must to read 7z.
      if (input.start() >= 0) archive_read_set_seek_callback(r, ReplayableDescriptor::Seek);
      return archive_read_open(r, &input, nullptr, ReplayableDescriptor::Read, nullptr);
    }
    inflate.emplace(
        name, [&input](const void** data) { return input.Pull(data); }, bounds.warn);
    return archive_read_open(r, &*inflate, nullptr, GzipFeed::Read, nullptr);
  };
  // What libarchive reads from; the error met there is thrown as it is ("NAME: REASON").
  const auto reading = [&]() -> const Feed& {
    return inflate ? static_cast<const Feed&>(*inflate) : input;
  };
  const auto failed = [&] {
    if (reading().error()) std::rethrow_exception(reading().error());
  };
  Nesting nesting{bounds, [&input] { return input.size(); }};
  if (announced.kind != nullptr && std::strcmp(announced.kind, "7z") == 0 && input.start() < 0) {
    // libarchive reads 7z only where it can seek: from memory, which a pipe is read into.
    const std::string bytes =
        ReadWhole([&input](const void** data) { return input.Pull(data); }, name, bounds.inMemory);
    ArchivePtr a = OpenReader(
        [&](archive* r) { return archive_read_open_memory(r, bytes.data(), bytes.size()); }, entry,
        first);
    VisitMembers(a.get(), entry, first, name, visit, nesting, 0);
    return;
  }
  ArchivePtr a = OpenReader(open, entry, first);
  failed();
  if (ReadAsText(a.get(), first, announced, gzip) && input.Rewind()) {
    a.reset();
    a = OpenReader(open, entry, first, false);
    failed();
  }
  input.Forget();
  if (first == ARCHIVE_FATAL && !HasFilter(a.get()) && !IsArchive(a.get())) {
    throw ArchiveError(a.get(), name);
  }
  VisitMembers(a.get(), entry, first, name, visit, nesting, 0, &reading(),
               inflate ? &*inflate : nullptr);
}

}  // namespace quav::inputs
