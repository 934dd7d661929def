#include "cli/archive_members.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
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

#include "cli/content_sniff.h"
#include "cli/peeked_source.h"
#include "cli/read_ahead.h"
#include "engine/error.h"

namespace quav::cli {
namespace {

constexpr std::size_t kArchiveBlock = std::size_t{1} << 17;
// Members at least this large, or of unknown size, are decoded on a thread of their own.
constexpr la_int64_t kReadAheadFrom = la_int64_t{4} << 20;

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
  archive_read_support_filter_gzip(r);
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

// Checks gzip data fed to it in order as gzip -t does: every member's data, its CRC-32 and its
// length. Bytes after the last member that do not begin another one are trailing bytes, which
// gzip ignores with a warning.
class GzipVerifier {
 public:
  GzipVerifier() : out_(kArchiveBlock) { ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  ~GzipVerifier() {
    if (ready_) inflateEnd(&z_);
  }
  GzipVerifier(const GzipVerifier&) = delete;
  GzipVerifier& operator=(const GzipVerifier&) = delete;

  void Feed(const void* data, std::size_t size) {
    auto* in = static_cast<const unsigned char*>(data);
    if (trailing_ != nullptr) {
      if (std::any_of(in, in + size, [](unsigned char c) { return c != 0; })) trailing_ = kGarbage;
      return;
    }
    if (!ready_ || damage_) return;
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(size);
    while (z_.avail_in > 0 && !damage_) {
      if (ended_) {
        // Another member follows only where its magic number does.
        if (z_.next_in[0] != 0x1F || (z_.avail_in > 1 && z_.next_in[1] != 0x8B)) {
          trailing_ = kZeros;
          Feed(z_.next_in, z_.avail_in);
          return;
        }
        inflateReset(&z_);
        ended_ = false;
      }
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int status = inflate(&z_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended_ = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        damage_ = z_.msg != nullptr ? z_.msg : "damaged gzip data";
      }
    }
  }
  // Once all was fed: zlib's complaint ("incorrect data check", "incorrect length check",
  // "unexpected end of file"), or nothing when the data is whole or zlib could not start.
  std::optional<std::string> Damage() const {
    if (!ready_) return std::nullopt;
    if (!damage_ && !ended_) return "unexpected end of file";
    return damage_;
  }
  // gzip's warning for the bytes after the last member, or null when there are none.
  const char* Trailing() const { return damage_ ? nullptr : trailing_; }

 private:
  static constexpr const char* kGarbage = "decompression OK, trailing garbage ignored";
  static constexpr const char* kZeros = "decompression OK, trailing zero bytes ignored";
  z_stream z_{};
  bool ready_ = false;
  std::vector<unsigned char> out_;
  std::optional<std::string> damage_;
  bool ended_ = false;  // the last member read ended with its trailer
  const char* trailing_ = nullptr;
};

// libarchive does not check the CRC-32 and the length at the end of a gzip stream, so data that
// was damaged and still inflates would be taken as it came out. For a stream of text that is one
// gzip stream, this checks it once all was read, in one of two ways:
// - a regular file (from `start` in `fd`, which stays open while it is read): the CRC and length
//   of what was read are held against the file's last eight bytes; where they differ (damage,
//   trailing bytes, or a file of several members, whose last trailer covers only the last one)
//   zlib reads the whole file again to tell which;
// - anything else, which cannot be read again: a GzipVerifier was fed the compressed bytes as
//   libarchive took them, and `drain` feeds it the rest, after the end of the gzip data.
// Trailing bytes are said through `warn`, as gzip says them.
class GzipCheck {
 public:
  using Warn = std::function<void(const std::string&)>;
  GzipCheck(int fd, off_t start, Warn warn) : fd_(fd), start_(start), warn_(std::move(warn)) {}
  GzipCheck(GzipVerifier& verifier, std::function<void()> drain, Warn warn)
      : verifier_(&verifier), drain_(std::move(drain)), warn_(std::move(warn)) {}

  void Add(const char* data, std::size_t size) {
    if (verifier_ != nullptr) return;
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), size);
    size_ += size;
  }
  // What is wrong with the data of `name`, once all of it was read; nothing when it is whole.
  std::optional<std::string> Damage(const std::string& name) const {
    if (verifier_ != nullptr) {
      drain_();
      return Verdict(*verifier_, name);
    }
    unsigned char trailer[8];
    struct stat info {};
    const bool read = fstat(fd_, &info) == 0 && info.st_size >= start_ + 8 &&
                      pread(fd_, trailer, 8, info.st_size - 8) == 8;
    const auto little = [&](int at) {
      return std::uint32_t{trailer[at]} | std::uint32_t{trailer[at + 1]} << 8 |
             std::uint32_t{trailer[at + 2]} << 16 | std::uint32_t{trailer[at + 3]} << 24;
    };
    if (read && little(0) == static_cast<std::uint32_t>(crc_) &&
        little(4) == static_cast<std::uint32_t>(size_)) {
      return std::nullopt;
    }
    GzipVerifier again;
    std::vector<unsigned char> in(kArchiveBlock);
    for (off_t at = start_;;) {
      const ssize_t got = pread(fd_, in.data(), in.size(), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      at += got;
      again.Feed(in.data(), static_cast<std::size_t>(got));
    }
    return Verdict(again, name);
  }

 private:
  std::optional<std::string> Verdict(const GzipVerifier& verifier, const std::string& name) const {
    std::optional<std::string> damage = verifier.Damage();
    if (!damage && verifier.Trailing() != nullptr && warn_)
      warn_(name + ": " + verifier.Trailing());
    return damage;
  }

  int fd_ = -1;
  off_t start_ = 0;
  GzipVerifier* verifier_ = nullptr;
  std::function<void()> drain_;
  Warn warn_;
  uLong crc_ = crc32_z(0, nullptr, 0);
  std::uint64_t size_ = 0;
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
class SourceFeed {
 public:
  // `tap`: fed every byte given, when the member is gzip data to check.
  SourceFeed(ByteSource& source, GzipVerifier* tap)
      : source_(source), block_(kArchiveBlock), tap_(tap) {}
  static la_ssize_t Read(archive* a, void* self, const void** buffer) {
    auto* feed = static_cast<SourceFeed*>(self);
    try {
      *buffer = feed->block_.data();
      return static_cast<la_ssize_t>(feed->Next());
    } catch (...) {
      feed->error_ = std::current_exception();
      archive_set_error(a, EIO, "the enclosing member cannot be read");
      return ARCHIVE_FATAL;
    }
  }
  const std::exception_ptr& error() const { return error_; }
  // Reads what is left of the member, for the tap.
  void Drain() {
    while (Next() != 0) {
    }
  }

 private:
  std::size_t Next() {
    const std::size_t got = source_.Read(block_.data(), block_.size());
    if (tap_ != nullptr) tap_->Feed(block_.data(), got);
    return got;
  }

  ByteSource& source_;
  std::vector<char> block_;
  GzipVerifier* tap_;
  std::exception_ptr error_;
};

// The data of the current member.
class MemberSource : public ByteSource {
 public:
  // `nesting`: set for a member below the top layer, whose bytes count against the bound.
  // `feed`: what the archive itself is read from, when it is a member of another.
  MemberSource(archive* a, std::string name, bool encrypted, GzipCheck* check = nullptr,
               Nesting* nesting = nullptr, const SourceFeed* feed = nullptr)
      : archive_(a),
        name_(std::move(name)),
        encrypted_(encrypted),
        check_(check),
        nesting_(nesting),
        feed_(feed) {}

  std::size_t Read(char* buffer, std::size_t size) override {
    if (encrypted_) {
      throw Error(ErrorKind::kInOut, CodeForSystemError(EIO), name_ + ": encrypted, not read");
    }
    const la_ssize_t got = archive_read_data(archive_, buffer, size);
    if (got > 0 && nesting_ != nullptr) {
      nesting_->produced += static_cast<std::uint64_t>(got);
      const MemberOptions& b = nesting_->bounds;
      if (nesting_->produced > std::max(b.floor, b.ratio * nesting_->compressed())) {
        fatal_ = true;
        throw Error(ErrorKind::kInOut, CodeForSystemError(EFBIG),
                    name_ + ": not read: the members inside members decompress to more than " +
                        std::to_string(b.ratio) + " times the size of the input, and more than " +
                        std::to_string(b.floor >> 20) + " MiB");
      }
    }
    if (got < 0 && feed_ != nullptr && feed_->error()) {
      fatal_ = true;
      std::rethrow_exception(feed_->error());
    }
    if (got > 0 && check_ != nullptr) check_->Add(buffer, static_cast<std::size_t>(got));
    if (got == 0 && check_ != nullptr && size > 0) {
      if (const std::optional<std::string> damage = check_->Damage(name_)) {
        fatal_ = true;
        throw Error(ErrorKind::kInOut, CodeForSystemError(EIO),
                    name_ + ": cannot be decompressed: " + *damage);
      }
      check_ = nullptr;
    }
    if (got >= 0) return static_cast<std::size_t>(got);
    fatal_ = got == ARCHIVE_FATAL;
    throw ArchiveError(archive_, name_);
  }
  // The archive cannot be read any further.
  bool fatal() const { return fatal_; }

 private:
  archive* archive_;
  std::string name_;
  bool encrypted_;
  GzipCheck* check_;
  Nesting* nesting_;
  const SourceFeed* feed_;
  bool fatal_ = false;
};

// Whether the text read from `a` came out of one gzip stream and nothing else.
bool IsGzipOfText(archive* a) {
  if (IsArchive(a)) return false;
  int gzip = 0;
  for (int i = 0; i < archive_filter_count(a); ++i) {
    const int code = archive_filter_code(a, i);
    if (code == ARCHIVE_FILTER_GZIP) {
      ++gzip;
    } else if (code != ARCHIVE_FILTER_NONE) {
      return false;
    }
  }
  return gzip == 1;
}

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
                  const MemberVisit& visit, Nesting& nesting, int above, GzipCheck* check = nullptr,
                  const SourceFeed* feed = nullptr);

// Opens the member `name`, whose first bytes announce `announced`, as a compressed file or an
// archive with `above` layers above it, and visits what it holds. Whatever keeps it from being
// opened is given to `visit` as the member's error, so that the walk goes on. A compressed member
// is only decompressed here: whether what comes out is an archive is told by its own first bytes
// when it is visited in turn, since libarchive would take a text that begins with a block of
// zeros for an empty tar, and a member cannot be read a second time.
void VisitNested(ByteSource& source, const Announcement& announced, const std::string& name,
                 const MemberVisit& visit, Nesting& nesting, int above) {
  const bool gzip = std::strcmp(announced.kind, "gzip") == 0;
  std::optional<GzipVerifier> verifier;
  if (gzip) verifier.emplace();
  SourceFeed feed(source, verifier ? &*verifier : nullptr);
  std::exception_ptr error;
  try {
    if (std::strcmp(announced.kind, "7z") == 0) {
      // libarchive reads 7z only where it can seek, which a member cannot.
      throw Error(ErrorKind::kInOut, CodeForSystemError(EIO),
                  name + ": not read: a 7z archive is read only as a file of its own");
    }
    archive_entry* entry = nullptr;
    int first = ARCHIVE_FATAL;
    ArchivePtr a = OpenReader(
        [&](archive* r) { return archive_read_open(r, &feed, nullptr, SourceFeed::Read, nullptr); },
        entry, first, IsArchiveKind(announced));
    if (feed.error()) std::rethrow_exception(feed.error());
    if (!HasFilter(a.get()) && !IsArchive(a.get())) {
      throw Error(ErrorKind::kInOut, CodeForSystemError(EIO),
                  name + ": cannot be decompressed: damaged " + announced.kind + " data");
    }
    std::optional<GzipCheck> check;
    if (verifier && IsGzipOfText(a.get())) {
      check.emplace(
          *verifier, [&feed] { feed.Drain(); }, nesting.bounds.warn);
    }
    VisitMembers(a.get(), entry, first, name, visit, nesting, above, check ? &*check : nullptr,
                 &feed);
    return;
  } catch (const Error&) {
    error = std::current_exception();
  }
  FailedSource failed(error);
  visit(name, failed);
}

// Visits the members of an open reader whose first header `first` has been read, with `above`
// layers above it (0 for the outermost input). `check`: the gzip check of a file that is one gzip
// stream of text, or none. `feed`: what the reader reads, when it is inside another member.
void VisitMembers(archive* a, archive_entry* entry, int first, const std::string& name,
                  const MemberVisit& visit, Nesting& nesting, int above, GzipCheck* check,
                  const SourceFeed* feed) {
  const int depth = above + Layers(a);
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
    MemberSource source(a, member, archive_entry_is_encrypted(entry) != 0, check,
                        above > 0 ? &nesting : nullptr, feed);
    {
      // Only the outermost layer reads ahead: below it the bytes are already decoded on a
      // thread of their own, and one more per layer would not make them come faster.
      std::optional<ReadAhead> ahead;
      if (above == 0 &&
          (!archive_entry_size_is_set(entry) || archive_entry_size(entry) >= kReadAheadFrom)) {
        ahead.emplace(source);
      }
      PeekedSource peeked(ahead ? static_cast<ByteSource&>(*ahead) : source);
      const Announcement announced = peeked.Announced();
      if (Opens(announced)) {
        VisitNested(peeked, announced, member, visit, nesting, depth);
      } else {
        visit(member, peeked);
      }
    }
    if (source.fatal()) return;
  }
}

// Whether libarchive took a text for a tar or cpio archive, whose signs a text may show by chance
// (digits that begin a cpio header, a tar checksum, a block of zeros that ends a tar): the first
// header could not be read, or a tar ended at once. Read as text, a true empty tar gives nothing
// all the same, and a damaged one gives the text of its members. Not where the stream's own
// first bytes say what it is: a compressed stream that libarchive could not even start to decode
// is damaged, not a text.
bool ReadAsText(archive* a, int first, const Announcement& announced) {
  if (!HasFilter(a) && announced.strong) return false;
  const int base = archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
  if (first == ARCHIVE_EOF) return base == ARCHIVE_FORMAT_TAR;
  return first < ARCHIVE_WARN &&
         (base == 0 || base == ARCHIVE_FORMAT_TAR || base == ARCHIVE_FORMAT_CPIO);
}

}  // namespace

bool ForEachMember(const std::string& fileName, const MemberVisit& visit,
                   const MemberOptions& bounds) {
  struct stat info {};
  if (stat(fileName.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    // A pipe or a device cannot be read a second time: what libarchive takes from it while
    // finding out what it holds would be lost to the plain scan. It is read here, plain or not.
    const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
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
  // Plain text, an empty file, a folder, or a file that cannot even be opened: the plain scan
  // reads it and reports its errors as for any file.
  const Announcement announced = Announce(fileName);
  if (announced.kind == nullptr) return false;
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
  struct stat file {};
  const std::uint64_t size = stat(fileName.c_str(), &file) == 0 ? file.st_size : 0;
  Nesting nesting{bounds, [size] { return size; }};
  if (!IsGzipOfText(a.get())) {
    VisitMembers(a.get(), entry, first, fileName, visit, nesting, 0);
    return true;
  }
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    VisitMembers(a.get(), entry, first, fileName, visit, nesting, 0);
    return true;
  }
  GzipCheck check(fd, 0, bounds.warn);
  try {
    VisitMembers(a.get(), entry, first, fileName, visit, nesting, 0, &check);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return true;
}
// Reads a descriptor for libarchive so that a text taken for an archive can be read again from
// its first byte: a regular file (standard input redirected from one) by going back to where it
// began, anything else by keeping what was read until told to stop.
class ReplayableDescriptor {
 public:
  explicit ReplayableDescriptor(int fd) : fd_(fd), block_(kArchiveBlock) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) start_ = lseek(fd, 0, SEEK_CUR);
    if (start_ < 0) return;
    keeping_ = false;
    headSize_ = ReadHead(fd, start_, head_);
  }

  // For archive_read_open.
  static la_ssize_t Read(archive* a, void* self, const void** buffer) {
    return static_cast<ReplayableDescriptor*>(self)->Next(a, buffer);
  }
  // Whether all that was read so far can be given again; if so, the next reads give it first.
  bool Rewind() {
    if (start_ >= 0) return lseek(fd_, start_, SEEK_SET) == start_;
    if (!keeping_) return false;
    keeping_ = false;
    replayAt_ = 0;
    return true;
  }
  // What a pipe or device gave so far, checked as gzip data (which it may not be).
  GzipVerifier& tap() { return tap_; }
  // Reads the rest of a pipe or device, for the tap.
  void Drain() {
    for (ssize_t got; (got = read(fd_, block_.data(), block_.size())) != 0;) {
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;
      tap_.Feed(block_.data(), static_cast<std::size_t>(got));
    }
  }
  // The bytes read from the descriptor so far.
  std::uint64_t consumed() const { return consumed_; }
  // Where a regular file began, or -1 for a pipe or device, which cannot be read again.
  off_t start() const { return start_; }
  // Keeps nothing more: what was read is what it is.
  void Forget() { keeping_ = false; }
  // What the first bytes read announce.
  Announcement Announced() const {
    if (start_ >= 0) return AnnounceBytes(head_, headSize_);
    return AnnounceBytes(reinterpret_cast<const unsigned char*>(kept_.data()), kept_.size());
  }

 private:
  // Enough for libarchive to decide what a stream holds, through a few compressed blocks.
  static constexpr std::size_t kMostKept = std::size_t{4} << 20;

  la_ssize_t Next(archive* a, const void** buffer) {
    // The last block given again is no longer in use once libarchive asks for the next one.
    if (!keeping_ && replayAt_ >= kept_.size() && !kept_.empty()) std::string().swap(kept_);
    if (replayAt_ < kept_.size()) {
      const std::size_t n = std::min(kArchiveBlock, kept_.size() - replayAt_);
      *buffer = kept_.data() + replayAt_;
      replayAt_ += n;
      return static_cast<la_ssize_t>(n);
    }
    ssize_t got;
    do {
      got = read(fd_, block_.data(), block_.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      archive_set_error(a, errno, "%s", std::strerror(errno));
      return ARCHIVE_FATAL;
    }
    consumed_ += static_cast<std::uint64_t>(got);
    if (start_ < 0) tap_.Feed(block_.data(), static_cast<std::size_t>(got));
    if (keeping_) {
      if (kept_.size() + static_cast<std::size_t>(got) <= kMostKept) {
        kept_.append(block_.data(), static_cast<std::size_t>(got));
        replayAt_ = kept_.size();
      } else {
        keeping_ = false;
      }
    }
    *buffer = block_.data();
    return got;
  }

  int fd_;
  std::vector<char> block_;
  std::string kept_;
  std::size_t replayAt_ = 0;
  bool keeping_ = true;
  off_t start_ = -1;  // where a regular file began, or -1
  std::uint64_t consumed_ = 0;
  GzipVerifier tap_;
  unsigned char head_[512] = {};
  std::size_t headSize_ = 0;
};
void ForEachMemberOfDescriptor(int fd, const std::string& name, const MemberVisit& visit,
                               const MemberOptions& bounds) {
  archive_entry* entry = nullptr;
  int first = ARCHIVE_FATAL;
  ReplayableDescriptor input(fd);
  const auto open = [&](archive* r) {
    return archive_read_open(r, &input, nullptr, ReplayableDescriptor::Read, nullptr);
  };
  ArchivePtr a = OpenReader(open, entry, first);
  if (ReadAsText(a.get(), first, input.Announced()) && input.Rewind()) {
    a = OpenReader(open, entry, first, false);
  }
  input.Forget();
  if (first == ARCHIVE_FATAL && !HasFilter(a.get()) && !IsArchive(a.get())) {
    throw ArchiveError(a.get(), name);
  }
  std::optional<GzipCheck> check;
  if (IsGzipOfText(a.get())) {
    if (input.start() >= 0) {
      check.emplace(fd, input.start(), bounds.warn);
    } else {
      check.emplace(
          input.tap(), [&input] { input.Drain(); }, bounds.warn);
    }
  }
  Nesting nesting{bounds, [&input] { return input.consumed(); }};
  VisitMembers(a.get(), entry, first, name, visit, nesting, 0, check ? &*check : nullptr);
}

}  // namespace quav::cli
