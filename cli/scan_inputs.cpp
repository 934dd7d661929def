#include "cli/scan_inputs.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace quav::cli {
namespace {

// The same error, its message beginning with the name of the input it concerns.
Error Named(const std::string& name, const Error& error) {
  return Error(error.kind(), error.code(), name + ": " + error.what());
}

// ---- Walking folders ----

std::string Join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + '/' + name;
}

bool MatchesAny(const std::vector<std::string>& globs, const std::string& name) {
  return std::any_of(globs.begin(), globs.end(), [&](const std::string& glob) {
    return fnmatch(glob.c_str(), name.c_str(), 0) == 0;
  });
}

class Walker {
 public:
  Walker(const WalkOptions& options, const SkipReport& skipped, std::vector<std::string>& found)
      : options_(options), skipped_(skipped), found_(found) {}

  void Walk(const std::string& folder, const struct stat& info) {
    const std::pair<dev_t, ino_t> id{info.st_dev, info.st_ino};
    if (std::find(above_.begin(), above_.end(), id) != above_.end()) return;  // a loop of links
    above_.push_back(id);
    // The folder is read whole and closed before going down, so that the depth of the tree
    // never costs more than one open descriptor.
    std::vector<std::pair<std::string, unsigned char>> entries;
    if (DIR* dir = opendir(folder.c_str())) {
      for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
          if (errno != 0) Skip(folder, errno);
          break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        entries.emplace_back(entry->d_name, entry->d_type);
      }
      closedir(dir);
    } else {
      Skip(folder, errno);
    }
    for (const auto& [name, type] : entries) Visit(folder, name, type);
    above_.pop_back();
  }

 private:
  void Visit(const std::string& folder, const std::string& name, unsigned char type) {
    const std::string path = Join(folder, name);
    if (type == DT_LNK && !options_.followLinks) return;
    if (type != DT_REG || options_.followLinks) {
      // The type readdir gave is not enough: unknown, a link to resolve, or a folder whose
      // identity the loop check needs.
      struct stat info {};
      const int got = options_.followLinks ? stat(path.c_str(), &info) : lstat(path.c_str(), &info);
      if (got != 0) {
        Skip(path, errno);
        return;
      }
      if (S_ISDIR(info.st_mode)) {
        Walk(path, info);
        return;
      }
      if (!S_ISREG(info.st_mode)) return;
    }
    if (!options_.include.empty() && !MatchesAny(options_.include, name)) return;
    if (MatchesAny(options_.exclude, name)) return;
    found_.push_back(path);
  }

  void Skip(const std::string& path, int err) {
    if (skipped_) skipped_(Named(path, SystemInOutError(err)));
  }

  const WalkOptions& options_;
  const SkipReport& skipped_;
  std::vector<std::string>& found_;
  std::vector<std::pair<dev_t, ino_t>> above_;  // the folders being walked, outermost first
};

// ---- Compressed files and archives ----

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
  return Error(ErrorKind::kInOut, err > 0 ? err : EIO,
               name + ": " + what + (detail != nullptr ? std::string(": ") + detail : ""));
}

// The data of the current member.
class MemberSource : public ByteSource {
 public:
  MemberSource(archive* a, std::string name, bool encrypted)
      : archive_(a), name_(std::move(name)), encrypted_(encrypted) {}

  std::size_t Read(char* buffer, std::size_t size) override {
    if (encrypted_) {
      throw Error(ErrorKind::kInOut, EIO, name_ + ": encrypted, not read");
    }
    const la_ssize_t got = archive_read_data(archive_, buffer, size);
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
  bool fatal_ = false;
};

// Reads another source on a thread of its own, a few pieces ahead of the reader, so that
// decompressing and scanning a large member run on two cores at once. Without a thread it reads
// in line. The source is never used by the reader's thread while this object lives.
class ReadAhead : public ByteSource {
 public:
  explicit ReadAhead(ByteSource& inner) : inner_(inner) {
    try {
      thread_ = std::thread([this] { Produce(); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }
  ~ReadAhead() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancel_ = true;
    }
    space_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  std::size_t Read(char* buffer, std::size_t size) override {
    if (inline_) return inner_.Read(buffer, size);
    if (size == 0) return 0;
    Piece& piece = pieces_[head_ % kPieces];
    if (offset_ == 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return filled_ > head_; });
    }
    if (piece.error) std::rethrow_exception(piece.error);
    if (piece.size == 0) return 0;  // the end: this piece stays, so later reads see it again
    const std::size_t n = std::min(size, piece.size - offset_);
    std::memcpy(buffer, piece.data.get() + offset_, n);
    offset_ += n;
    if (offset_ == piece.size) {
      offset_ = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++head_;
      }
      space_.notify_one();
    }
    return n;
  }

 private:
  static constexpr std::size_t kPieces = 4;
  static constexpr std::size_t kPieceSize = std::size_t{1} << 20;
  struct Piece {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::exception_ptr error;
  };

  void Produce() {
    for (std::uint64_t tail = 0;; ++tail) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        space_.wait(lock, [&] { return cancel_ || tail - head_ < kPieces; });
        if (cancel_) return;
      }
      Piece& piece = pieces_[tail % kPieces];
      piece.size = 0;
      try {
        if (!piece.data) piece.data.reset(new char[kPieceSize]);
        piece.size = inner_.Read(piece.data.get(), kPieceSize);
      } catch (...) {
        piece.error = std::current_exception();
      }
      const bool last = piece.size == 0 || piece.error;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        filled_ = tail + 1;
      }
      ready_.notify_one();
      if (last) return;
    }
  }

  ByteSource& inner_;
  Piece pieces_[kPieces];
  std::mutex mutex_;
  std::condition_variable ready_;  // a piece was filled
  std::condition_variable space_;  // a piece was given back, or cancel_
  std::uint64_t filled_ = 0;       // pieces filled so far
  std::uint64_t head_ = 0;         // pieces the reader is done with
  bool cancel_ = false;
  std::size_t offset_ = 0;  // into the reader's current piece; the reader's own
  bool inline_ = false;
  std::thread thread_;
};

// Visits the members of an open reader whose first header `first` has been read.
void VisitMembers(archive* a, archive_entry* entry, int first, const std::string& name,
                  const MemberVisit& visit) {
  const bool isArchive = IsArchive(a);
  for (int status = first; status != ARCHIVE_EOF; status = archive_read_next_header(a, &entry)) {
    if (status < ARCHIVE_WARN) throw ArchiveError(a, name);
    if (isArchive && archive_entry_filetype(entry) != AE_IFREG) continue;
    const std::string member =
        isArchive ? name + ":" + Printable(archive_entry_pathname(entry)) : name;
    MemberSource source(a, member, archive_entry_is_encrypted(entry) != 0);
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) >= kReadAheadFrom) {
      ReadAhead ahead(source);
      visit(member, ahead);
    } else {
      visit(member, source);
    }
    if (source.fatal()) return;
  }
}

// What the first bytes of a regular file announce.
struct Announcement {
  const char* kind = nullptr;  // nothing that quav decodes
  // Bytes that no text begins with: when libarchive cannot read what they announce, the file is
  // damaged. Weak signs (a tar checksum, digits that begin a cpio header) may be a text.
  bool strong = false;
};

bool StartsWith(const unsigned char* head, std::size_t got, std::string_view magic,
                std::size_t at = 0) {
  return got >= at + magic.size() && std::memcmp(head + at, magic.data(), magic.size()) == 0;
}

// An old tar header has no magic, but its checksum: the sum of its bytes, the checksum's own
// eight counted as spaces, written in octal at 148.
bool IsTarHeader(const unsigned char* head, std::size_t got) {
  if (got < 512) return false;
  unsigned long sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? ' ' : head[i];
  std::size_t i = 148;
  while (i < 156 && head[i] == ' ') ++i;
  if (i == 156 || head[i] < '0' || head[i] > '7') return false;
  unsigned long written = 0;
  for (; i < 156 && head[i] >= '0' && head[i] <= '7'; ++i) written = written * 8 + (head[i] - '0');
  return written == sum;
}

// What the first `got` bytes of a stream (up to 512 are looked at) announce.
Announcement AnnounceBytes(const unsigned char* head, std::size_t got) {
  got = std::min<std::size_t>(got, 512);
  struct Magic {
    std::string_view bytes;
    const char* kind;
  };
  static constexpr Magic kStrong[] = {
      {"\x1F\x8B\x08", "gzip"},
      {"BZh", "bzip2"},
      {"\xFD"
       "7zXZ\x00",
       "xz"},
      {"\x28\xB5\x2F\xFD", "zstd"},
      {"\x04\x22\x4D\x18", "lz4"},
      {"\x02\x21\x4C\x18", "lz4"},
      {"PK\x03\x04", "zip"},
      {"PK\x05\x06", "zip"},
      {"7z\xBC\xAF\x27\x1C", "7z"},
  };
  for (const Magic& m : kStrong) {
    if (!StartsWith(head, got, m.bytes)) continue;
    // "BZh" and a digit could begin a text; the magic of the first block makes it bzip2.
    if (m.bytes == "BZh" && !(got >= 4 && head[3] >= '1' && head[3] <= '9' &&
                              (StartsWith(head, got, "\x31\x41\x59\x26\x53\x59", 4) ||
                               StartsWith(head, got, "\x17\x72\x45\x38\x50\x90", 4)))) {
      continue;
    }
    return {m.kind, true};
  }
  if (StartsWith(head, got, "070707") || StartsWith(head, got, "070701") ||
      StartsWith(head, got, "070702") || StartsWith(head, got, "\xC7\x71") ||
      StartsWith(head, got, "\x71\xC7")) {
    return {"cpio", false};
  }
  if (StartsWith(head, got, "ustar", 257) || IsTarHeader(head, got)) return {"tar", false};
  if (StartsWith(head, got, std::string_view("\x5D\x00\x00", 3))) return {"lzma", false};
  return {};
}

// The first bytes of the file `fd` from `at` on, as many as `head` holds or the file has.
std::size_t ReadHead(int fd, off_t at, unsigned char (&head)[512]) {
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = pread(fd, head + got, sizeof head - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Reading these few bytes is much cheaper than asking libarchive, which a folder of plain text
// files would otherwise pay for with every file.
Announcement Announce(const std::string& fileName) {
  const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  unsigned char head[512];
  const std::size_t got = ReadHead(fd, 0, head);
  close(fd);
  return AnnounceBytes(head, got);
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

// ---- Scanning ----

// Archive members are read in pieces of this size. The engine makes its buffers a few pieces
// large; of the default size they would be too large for the buffer each thread keeps for its
// next scan, and large enough for the kernel to back them with huge pages, which cost more to
// clear than a small member costs to scan. (The engine sizes the pieces of a small file by the
// file; the size of a member it does not know.)
constexpr std::size_t kSourcePiece = std::size_t{128} << 10;

class Worker {
 public:
  Worker(const ScanJob& job, const StreamOptions& options) : job_(job), options_(options) {}

  void Scan(const std::string& input, std::vector<PartResult>& parts) {
    try {
      if (input == "-") {
        ScanStandardInput(parts);
      } else {
        ScanNamed(input, parts);
      }
    } catch (...) {
      // Only bookkeeping can fail here (no memory for a part's record).
      parts.push_back({input, 0, 0, std::current_exception()});
    }
  }

  ResultList& list() { return list_; }
  std::int64_t total() const { return total_; }
  bool stopped() const { return stopped_; }

 private:
  void ScanStandardInput(std::vector<PartResult>& parts) {
    const std::string name = "(standard input)";
    if (job_.decompress) {
      ForEachMemberOfDescriptor(job_.inputFd, name, Members(parts));
    } else {
      Part(name, false, parts, [&](ResultList& into) {
        return ScanDescriptor(job_.inputFd, job_.settings, job_.keys, job_.keyCount, into,
                              options_);
      });
    }
  }

  void ScanNamed(const std::string& input, std::vector<PartResult>& parts) {
    if (job_.decompress) {
      try {
        if (ForEachMember(input, Members(parts))) return;
      } catch (...) {
        parts.push_back({input, 0, 0, std::current_exception()});
        return;
      }
    }
    Part(input, false, parts, [&](ResultList& into) {
      return ScanFile(input, job_.settings, job_.keys, job_.keyCount, into, options_);
    });
  }

  MemberVisit Members(std::vector<PartResult>& parts) {
    return [this, &parts](const std::string& name, ByteSource& source) {
      StreamOptions options = options_;
      options.pieceSize = std::min(options.pieceSize, kSourcePiece);
      Part(name, true, parts, [&](ResultList& into) {
        return ScanSource(source, job_.settings, job_.keys, job_.keyCount, into, options);
      });
    };
  }

  // Scans one part with `scan`, keeping its items only when it was read whole. `namesItself`:
  // its errors already begin with its name.
  template <typename Scan>
  void Part(const std::string& name, bool namesItself, std::vector<PartResult>& parts,
            Scan&& scan) {
    PartResult result{name, 0, 0, nullptr};
    try {
      ScanOutcome outcome;
      if (job_.distinctPerPart) {
        ResultList own;
        outcome = scan(own);
        result.distinct = own.distinctCount();
        list_.Merge(own);
      } else {
        outcome = scan(list_);
      }
      result.items = outcome.count;
      total_ += outcome.count;
      stopped_ = stopped_ || outcome.stopped;
    } catch (const Error& e) {
      result.error = std::make_exception_ptr(namesItself ? e : Named(name, e));
    } catch (...) {
      result.error = std::current_exception();
    }
    parts.push_back(std::move(result));
  }

  const ScanJob& job_;
  const StreamOptions& options_;
  ResultList list_;
  std::int64_t total_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::vector<std::string> ExpandInputs(const std::vector<std::string>& operands,
                                      const WalkOptions& options, const SkipReport& skipped) {
  std::vector<std::string> inputs;
  for (const std::string& operand : operands) {
    struct stat info {};
    if (!options.recursive || operand == "-" || stat(operand.c_str(), &info) != 0 ||
        !S_ISDIR(info.st_mode)) {
      inputs.push_back(operand);
      continue;
    }
    const std::size_t first = inputs.size();
    Walker(options, skipped, inputs).Walk(operand, info);
    std::sort(inputs.begin() + static_cast<std::ptrdiff_t>(first), inputs.end());
  }
  return inputs;
}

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
        ErrorKind::kInOut, EIO,
        fileName + ": cannot be decompressed: " +
            (detail != nullptr ? detail : std::string("damaged ") + announced.kind + " data"));
  }
  VisitMembers(a.get(), entry, first, fileName, visit);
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
  VisitMembers(a.get(), entry, first, name, visit);
}

ScanReport ScanInputs(const std::vector<std::string>& inputs, const ScanJob& job) {
  ScanReport report;
  if (inputs.empty()) return report;
  unsigned workers =
      job.threads != 0 ? job.threads : std::max(1u, std::thread::hardware_concurrency());
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, inputs.size()));

  StreamOptions options;
  options.control = job.control;
  options.threads = workers > 1 ? 1 : 0;
  std::mutex progress;
  if (job.control != nullptr && job.onProgress) {
    // Several scans report at once; one report at a time is enough, the others are dropped.
    options.onProgress = [&](const ScanControl& control) {
      std::unique_lock<std::mutex> lock(progress, std::try_to_lock);
      if (lock.owns_lock()) job.onProgress(control);
    };
  }

  std::vector<std::vector<PartResult>> parts(inputs.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::unique_ptr<Worker>> pool;
  for (unsigned i = 0; i < workers; ++i) pool.push_back(std::make_unique<Worker>(job, options));
  const auto work = [&](Worker& worker) {
    for (;;) {
      if (job.control != nullptr && job.control->StopRequested()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= inputs.size()) return;
      worker.Scan(inputs[i], parts[i]);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(work, std::ref(*pool[i]));
    } catch (const std::system_error&) {
      break;  // the threads that did start, and this one, do the work
    }
  }
  work(*pool[0]);
  for (std::thread& t : threads) t.join();

  report.list = std::move(pool[0]->list());
  for (const auto& worker : pool) {
    if (worker != pool[0]) report.list.Merge(worker->list());
    report.total += worker->total();
    report.stopped = report.stopped || worker->stopped();
  }
  if (job.control != nullptr && job.control->StopRequested()) report.stopped = true;
  for (auto& input : parts) {
    for (PartResult& part : input) report.parts.push_back(std::move(part));
  }
  return report;
}

}  // namespace quav::cli
