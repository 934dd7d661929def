#include "inputs/archive_members.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.h"
#include "inputs/content_sniff.h"
#include "inputs/named_error.h"
#include "inputs/peeked_source.h"
#include "inputs/read_ahead.h"

namespace quav::inputs {
namespace {

constexpr std::size_t kArchiveBlock = std::size_t{1} << 17;
// Members at least this large, or of unknown size, are decoded on a thread of their own.
constexpr la_int64_t kReadAheadFrom = la_int64_t{4} << 20;

// A buffer of kArchiveBlock bytes, left as it comes: each byte is written before it is read, and
// clearing it would cost more than inflating a small file does.
class Block {
 public:
  char* data() { return bytes_.get(); }
  static constexpr std::size_t size() { return kArchiveBlock; }

 private:
  std::unique_ptr<char[]> bytes_ = std::make_unique_for_overwrite<char[]>(kArchiveBlock);
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Only the formats and filters quav reads: libarchive's "all" would add formats that take
// ordinary text for an archive (mtree) and filters that run outside programs. Without
// `archives`, whatever the filters give is one stream of text.
ArchivePtr NewReader(bool archives = true) {
  ArchivePtr a(archive_read_new());
  if (!a) throw std::bad_alloc();
  archive* r = a.get();
  archive_read_support_filter_bzip2(r);
  archive_read_support_filter_xz(r);
  archive_read_support_filter_lzma(r);
  archive_read_support_filter_zstd(r);
  archive_read_support_filter_lz4(r);
  if (archives) {
    archive_read_support_format_zip(r);
    archive_read_support_format_tar(r);
    archive_read_support_format_7zip(r);
    archive_read_support_format_cpio(r);
  }
  archive_read_support_format_raw(r);
  archive_read_support_format_empty(r);
  return a;
}

bool HasFilter(archive* a) {
  const int count = archive_filter_count(a);
  for (int i = 0; i < count; ++i) {
    if (archive_filter_code(a, i) != ARCHIVE_FILTER_NONE) return true;
  }
  return false;
}

bool IsArchive(archive* a) {
  const int format = archive_format(a);
  return format != 0 && format != ARCHIVE_FORMAT_RAW && format != ARCHIVE_FORMAT_EMPTY;
}

// Member names come from the archive: bytes that would act on a terminal become '?'.
std::string Printable(const char* name) {
  std::string out = name != nullptr ? name : "?";
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

Error ArchiveError(archive* a, const std::string& name) {
  const int err = archive_errno(a);
  const char* detail = archive_error_string(a);
  const std::string what = IsArchive(a) ? "damaged archive" : "cannot be decompressed";
  // libarchive reports damaged data as EILSEQ and its own misuse as EINVAL (or -1); only the
  // other numbers are the system's cause.
  const bool system = err > 0 && err != EILSEQ && err != EINVAL;
  return Error(ErrorKind::kInOut, CodeForSystemError(err > 0 ? err : EIO),
               name + ": " + what + (detail != nullptr ? std::string(": ") + detail : ""),
               system ? err : 0);
}

// What a libarchive reader reads from, when quav gives it the bytes itself: the error met while
// getting them is kept here, to be thrown as it is once libarchive gives up.
class Feed {
 public:
  const std::exception_ptr& error() const { return error_; }

 protected:
  // For archive_read_open: gives the block `next` makes, or keeps what it threw.
  template <typename Next>
  la_ssize_t Give(archive* a, Next&& next) {
    if (error_) return ARCHIVE_FATAL;
    try {
      return static_cast<la_ssize_t>(next());
    } catch (...) {
      error_ = std::current_exception();
      archive_set_error(a, EIO, "the data cannot be read");
      return ARCHIVE_FATAL;
    }
  }

 private:
  std::exception_ptr error_;
};

// Inflates gzip data with zlib for a libarchive reader, which then sees what the data holds. zlib
// checks what libarchive's own gzip reader does not: the CRC-32 and the length at the end of every
// member, as gzip -t does. A gzip file may hold several members, one after the other; bytes after
// the last one that do not begin another are trailing bytes, which gzip ignores with a warning.
class GzipFeed : public Feed {
 public:
  // Gives the next block of gzip data and its size, 0 at the end; throws when it cannot.
  using Pull = std::function<std::size_t(const void** data)>;
  using Warn = std::function<void(const std::string&)>;

  // `name`: of the data, in errors and warnings.
  GzipFeed(std::string name, Pull pull, Warn warn)
      : name_(std::move(name)), pull_(std::move(pull)), warn_(std::move(warn)) {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~GzipFeed() { inflateEnd(&z_); }
  GzipFeed(const GzipFeed&) = delete;
  GzipFeed& operator=(const GzipFeed&) = delete;

  // libarchive is given the data as far as it inflates, then its end: a reader that meets an
  // error stops at once and gives nothing of what it had taken in but not yet handed out (a
  // small file is taken in whole while libarchive finds out what it holds). The damage is kept,
  // for Finish to throw.
  static la_ssize_t Read(archive* a, void* self, const void** buffer) {
    auto* feed = static_cast<GzipFeed*>(self);
    *buffer = feed->out_.data();
    return feed->Give(a, [feed]() -> std::size_t {
      if (feed->deferred_) return 0;
      try {
        return feed->Next();
      } catch (const Error&) {
        feed->deferred_ = std::current_exception();
        return 0;
      }
    });
  }

  // Reads and checks what libarchive left unread once it found the end of an archive (the end of
  // a tar comes before the end of the gzip data around it). Throws what is wrong with it: the
  // damage met while libarchive read, or after.
  void Finish() {
    if (error()) std::rethrow_exception(error());
    if (deferred_) std::rethrow_exception(deferred_);
    while (Next() != 0) {
    }
  }

 private:
  // Inflates the next block into out_; 0 once all the data was read and found whole.
  std::size_t Next() {
    if (damage_) throw *damage_;
    for (;;) {
      if (done_) return 0;
      if (z_.avail_in == 0 && !atEnd_) {
        const void* data = nullptr;
        const std::size_t got = pull_(&data);
        atEnd_ = got == 0;
        z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        z_.avail_in = static_cast<uInt>(got);
      }
      if (z_.avail_in == 0) {
        if (!ended_) throw Damaged("unexpected end of file");
        done_ = true;
        if (trailing_ != nullptr && warn_) warn_(name_ + ": " + trailing_);
        return 0;
      }
      if (trailing_ != nullptr) {
        if (std::any_of(z_.next_in, z_.next_in + z_.avail_in, [](Bytef c) { return c != 0; })) {
          trailing_ = kGarbage;
        }
        z_.avail_in = 0;
        continue;
      }
      if (ended_) {
        // Another member follows only where its magic number does.
        if (z_.next_in[0] != 0x1F || (z_.avail_in > 1 && z_.next_in[1] != 0x8B)) {
          trailing_ = kZeros;
          continue;
        }
        inflateReset(&z_);
        ended_ = false;
      }
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      const int status = inflate(&z_, Z_NO_FLUSH);
      const std::size_t made = out_.size() - z_.avail_out;
      if (status == Z_STREAM_END) {
        ended_ = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        // What came out before the damage is given first, as from any damaged stream.
        damage_ = Damaged(z_.msg != nullptr ? z_.msg : "damaged gzip data");
        if (made == 0) throw *damage_;
      }
      if (made > 0) return made;
    }
  }

  Error Damaged(const std::string& detail) const {
    return Error(ErrorKind::kInOut, CodeForSystemError(EIO),
                 name_ + ": cannot be decompressed: " + detail);
  }

  static constexpr const char* kGarbage = "decompression OK, trailing garbage ignored";
  static constexpr const char* kZeros = "decompression OK, trailing zero bytes ignored";
  std::string name_;
  Pull pull_;
  Warn warn_;
  z_stream z_{};
  Block out_;
  bool atEnd_ = false;  // the pull gave its last block
  bool ended_ = false;  // the last member read ended with its trailer
  bool done_ = false;
  const char* trailing_ = nullptr;  // the warning for the bytes after the last member
  std::optional<Error> damage_;     // met after the block last given
  std::exception_ptr deferred_;     // met while libarchive read, which saw the end there
};

// What one outermost input and every layer opened inside it share.
struct Nesting {
  MemberOptions bounds;
  // The outermost input's size so far: a file's size, or what was read of a pipe.
  std::function<std::uint64_t()> compressed;
  std::uint64_t produced = 0;  // bytes given by members below the top layer
};

// A member that cannot be opened: its Read throws why, so that the visitor reports it as it
// reports the errors of any member, and the walk goes on.
class FailedSource : public ByteSource {
 public:
  explicit FailedSource(std::exception_ptr error) : error_(std::move(error)) {}
  std::size_t Read(char*, std::size_t) override { std::rethrow_exception(error_); }

 private:
  std::exception_ptr error_;
};

// Gives a member's bytes to a libarchive reader opened inside it. An error of the member itself
// (the outer archive is damaged) is kept to be thrown as it is, naming the outer member.
class SourceFeed : public Feed {
 public:
  explicit SourceFeed(ByteSource& source) : source_(source) {}
  static la_ssize_t Read(archive* a, void* self, const void** buffer) {
    auto* feed = static_cast<SourceFeed*>(self);
    return feed->Give(a, [feed, buffer] { return feed->Pull(buffer); });
  }
  // The next block of the member, for a GzipFeed; throws the member's own error.
  std::size_t Pull(const void** data) {
    *data = block_.data();
    return source_.Read(block_.data(), block_.size());
  }

 private:
  ByteSource& source_;
  Block block_;
};

// The data of the current member.
class MemberSource : public ByteSource {
 public:
  // `nesting`: set for a member below the top layer, whose bytes count against the bound.
  // `feed`: what the archive itself is read from, when quav gives libarchive its bytes.
  MemberSource(archive* a, std::string name, bool encrypted, Nesting* nesting = nullptr,
               const Feed* feed = nullptr)
      : archive_(a),
        name_(std::move(name)),
        encrypted_(encrypted),
        nesting_(nesting),
        feed_(feed) {}

  // Block by block, as libarchive decodes them: archive_read_data would fill the whole buffer
  // from several blocks and give nothing of them when the last one fails, so that data cut
  // short could lose a megabyte of what was read before the damage.
  std::size_t Read(char* buffer, std::size_t size) override {
    if (encrypted_) {
      throw Error(ErrorKind::kInOut, CodeForSystemError(EIO), name_ + ": encrypted, not read");
    }
    if (hole_ == 0 && left_ == 0 && !NextBlock()) return 0;
    std::size_t got = 0;
    if (hole_ > 0) {
      // A hole of a sparse member reads as zeros, as archive_read_data gives it.
      got = static_cast<std::size_t>(std::min<std::uint64_t>(size, hole_));
      std::memset(buffer, 0, got);
      hole_ -= got;
    } else {
      got = std::min(size, left_);
      std::memcpy(buffer, block_, got);
      block_ += got;
      left_ -= got;
    }
    at_ += got;
    if (nesting_ != nullptr) {
      nesting_->produced += got;
      const MemberOptions& b = nesting_->bounds;
      if (nesting_->produced > std::max(b.floor, b.ratio * nesting_->compressed())) {
        fatal_ = true;
        throw Error(ErrorKind::kInOut, CodeForSystemError(EFBIG),
                    name_ + ": not read: the members inside members decompress to more than " +
                        std::to_string(b.ratio) + " times the size of the input, and more than " +
                        std::to_string(b.floor >> 20) + " MiB");
      }
    }
    return got;
  }
  // The archive cannot be read any further.
  bool fatal() const { return fatal_; }

 private:
  // The next block of the member's data; false at its end. Throws the archive's error.
  bool NextBlock() {
    const void* data = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(archive_, &data, &length, &offset);
    if (status == ARCHIVE_EOF) return false;
    if (status < ARCHIVE_WARN) {
      if (feed_ != nullptr && feed_->error()) {
        fatal_ = true;
        std::rethrow_exception(feed_->error());
      }
      fatal_ = status == ARCHIVE_FATAL;
      throw ArchiveError(archive_, name_);
    }
    block_ = static_cast<const char*>(data);
    left_ = length;
    const auto begins = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0));
    hole_ = begins > at_ ? begins - at_ : 0;
    return hole_ > 0 || left_ > 0 || NextBlock();
  }

  archive* archive_;
  std::string name_;
  bool encrypted_;
  Nesting* nesting_;
  const Feed* feed_;
  bool fatal_ = false;
  const char* block_ = nullptr;  // the rest of the current block: left_ bytes
  std::size_t left_ = 0;
  std::uint64_t hole_ = 0;  // zeros to give before it
  std::uint64_t at_ = 0;    // bytes given so far
};

// The data of a compressed file that is no archive, as far as it can be decompressed: an error
// of the data (cut short, damaged) ends it there, as zcat gives what it could read, and is kept
// to be thrown once the data was read, so that its items stand and the damage is named all the
// same.
class ReadableSoFar : public ByteSource {
 public:
  explicit ReadableSoFar(ByteSource& source) : source_(source) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    if (damage_) return 0;
    try {
      return source_.Read(buffer, size);
    } catch (const Error&) {
      damage_ = std::current_exception();
      return 0;
    }
  }
  // Throws the damage met, if any.
  void ThrowDamage() const {
    if (damage_) std::rethrow_exception(damage_);
  }

 private:
  ByteSource& source_;
  std::exception_ptr damage_;
};

template <typename Open>
ArchivePtr OpenReader(Open&& open, archive_entry*& entry, int& first, bool archives = true) {
  ArchivePtr a = NewReader(archives);
  if (open(a.get()) != ARCHIVE_OK) {
    first = ARCHIVE_FATAL;
    return a;
  }
  first = archive_read_next_header(a.get(), &entry);
  return a;
}
// How many layers the reader `a` opens: one for each compression, one for an archive.
int Layers(archive* a) {
  int layers = IsArchive(a) ? 1 : 0;
  for (int i = 0; i < archive_filter_count(a); ++i) {
    if (archive_filter_code(a, i) != ARCHIVE_FILTER_NONE) ++layers;
  }
  return layers;
}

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

// Reads the whole of a 7z archive, block by block from `pull`, into memory, where libarchive can
// seek in it as it must; at most `most` bytes, past which it is an error naming it.
std::string ReadWhole(const GzipFeed::Pull& pull, const std::string& name, std::uint64_t most) {
  std::string bytes;
  for (;;) {
    const void* data = nullptr;
    const std::size_t got = pull(&data);
    if (got == 0) return bytes;
    if (bytes.size() + got > most) {
      throw Error(ErrorKind::kInOut, CodeForSystemError(EFBIG),
                  name +
                      ": not read: a 7z archive read through a pipe or inside another archive "
                      "is opened in memory, up to " +
                      std::to_string(most >> 20) + " MiB");
    }
    bytes.append(static_cast<const char*>(data), got);
  }
}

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
