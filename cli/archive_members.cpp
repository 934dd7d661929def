#include "cli/archive_members.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/content_sniff.h"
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

// Whether zlib finds the gzip data in `fd` from `start` on whole: every member's data, CRC-32 and
// length, as `gzip -t` checks them. Returns zlib's complaint ("incorrect data check", "incorrect
// length check", "unexpected end of file"), or nothing when the data is whole or cannot be read
// again (libarchive has then said what was wrong). Bytes after the last member that do not begin
// another one are left alone, as gzip leaves them.
std::optional<std::string> GzipDamage(int fd, off_t start) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::vector<unsigned char> in(kArchiveBlock);
  std::vector<unsigned char> out(kArchiveBlock);
  std::optional<std::string> damage;
  bool ended = false;  // the last member read ended with its trailer
  for (off_t at = start; !damage;) {
    const ssize_t got = pread(fd, in.data(), in.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    at += got;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(got);
    while (z.avail_in > 0 && !damage) {
      if (ended) {
        // Another member follows only where its magic number does.
        if (z.next_in[0] != 0x1F || (z.avail_in > 1 && z.next_in[1] != 0x8B)) {
          inflateEnd(&z);
          return std::nullopt;
        }
        inflateReset(&z);
        ended = false;
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&z, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        damage = z.msg != nullptr ? z.msg : "damaged gzip data";
      }
    }
  }
  if (!damage && !ended) damage = "unexpected end of file";
  inflateEnd(&z);
  return damage;
}

// libarchive does not check the CRC-32 and the length at the end of a gzip stream, so data that
// was damaged and still inflates would be taken as it came out. For a regular file that is one
// gzip stream of text (from `start` in `fd`, which stays open while it is read), the CRC and
// length of what was read are checked against the file's last eight bytes; where they differ
// (damage, or a file of several members, whose last trailer covers only the last one) zlib reads
// the whole file again to tell which.
class GzipCheck {
 public:
  GzipCheck(int fd, off_t start) : fd_(fd), start_(start) {}

  void Add(const char* data, std::size_t size) {
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), size);
    size_ += size;
  }
  // What is wrong with the data, once all of it was read; nothing when it is whole.
  std::optional<std::string> Damage() const {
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
    return GzipDamage(fd_, start_);
  }

 private:
  int fd_;
  off_t start_;
  uLong crc_ = crc32_z(0, nullptr, 0);
  std::uint64_t size_ = 0;
};

// The data of the current member.
class MemberSource : public ByteSource {
 public:
  MemberSource(archive* a, std::string name, bool encrypted, GzipCheck* check = nullptr)
      : archive_(a), name_(std::move(name)), encrypted_(encrypted), check_(check) {}

  std::size_t Read(char* buffer, std::size_t size) override {
    if (encrypted_) {
      throw Error(ErrorKind::kInOut, CodeForSystemError(EIO), name_ + ": encrypted, not read");
    }
    const la_ssize_t got = archive_read_data(archive_, buffer, size);
    if (got > 0 && check_ != nullptr) check_->Add(buffer, static_cast<std::size_t>(got));
    if (got == 0 && check_ != nullptr && size > 0) {
      if (const std::optional<std::string> damage = check_->Damage()) {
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

// Visits the members of an open reader whose first header `first` has been read.
// `check`: the gzip check of a file that is one gzip stream of text, or none.
void VisitMembers(archive* a, archive_entry* entry, int first, const std::string& name,
                  const MemberVisit& visit, GzipCheck* check = nullptr) {
  const bool isArchive = IsArchive(a);
  for (int status = first; status != ARCHIVE_EOF; status = archive_read_next_header(a, &entry)) {
    if (status < ARCHIVE_WARN) throw ArchiveError(a, name);
    if (isArchive && archive_entry_filetype(entry) != AE_IFREG) continue;
    const std::string member =
        isArchive ? name + ":" + Printable(archive_entry_pathname(entry)) : name;
    MemberSource source(a, member, archive_entry_is_encrypted(entry) != 0, check);
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) >= kReadAheadFrom) {
      ReadAhead ahead(source);
      visit(member, ahead);
    } else {
      visit(member, source);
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
}  // namespace

bool ForEachMember(const std::string& fileName, const MemberVisit& visit) {
  struct stat info {};
  if (stat(fileName.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    // A pipe or a device cannot be read a second time: what libarchive takes from it while
    // finding out what it holds would be lost to the plain scan. It is read here, plain or not.
    const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;  // the plain scan says why
    try {
      ForEachMemberOfDescriptor(fd, fileName, visit);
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
  if (!IsGzipOfText(a.get())) {
    VisitMembers(a.get(), entry, first, fileName, visit);
    return true;
  }
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    VisitMembers(a.get(), entry, first, fileName, visit);
    return true;
  }
  GzipCheck check(fd, 0);
  try {
    VisitMembers(a.get(), entry, first, fileName, visit, &check);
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
  unsigned char head_[512] = {};
  std::size_t headSize_ = 0;
};
void ForEachMemberOfDescriptor(int fd, const std::string& name, const MemberVisit& visit) {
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
  if (input.start() >= 0 && IsGzipOfText(a.get())) check.emplace(fd, input.start());
  VisitMembers(a.get(), entry, first, name, visit, check ? &*check : nullptr);
}

}  // namespace quav::cli
