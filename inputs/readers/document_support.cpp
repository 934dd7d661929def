/*
 * Shared machinery of the document readers: damage named as an EIO input error, a single document
 * wrapped as a Documents that gives it once, a stream copied to an unnamed temporary file, an
 * input's bytes read by pread or from its stream, text filtered line by line through a
 * LineTransform, and the list of document readers. InputBytes feeds a OneDocument, and a
 * FilteredDocument's LineFilter reads from it, so that document's text is the transformed bytes.
 * Its Size, which grows as bytes are read, is the progress given by EndsAt.
 */
#include "inputs/readers/document_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/platform/unique_fd.h"
#include "inputs/named_error.h"
#include "inputs/readers.h"

namespace quav::inputs::readers {

Error DamagedDocument(const std::string& name, const std::string& detail) {
  return Error(ErrorKind::kInOut, CodeForSystemError(EIO), name + ": damaged document: " + detail);
}

namespace {

class AloneDocuments : public Documents {
 public:
  explicit AloneDocuments(std::unique_ptr<OneDocument> document) : document_(std::move(document)) {}
  // The document is given on the first call only; every later call returns nullptr.
  Document* Next() override {
    if (given_) return nullptr;
    given_ = true;
    return document_.get();
  }
  std::uint64_t Size() const override { return document_->Size(); }

 private:
  std::unique_ptr<OneDocument> document_;
  bool given_ = false;
};

}  // namespace

int CopyToTemporaryFile(ByteSource& source, const std::string& name,
                        const std::function<void(std::uint64_t)>& copied) {
  const char* dir = std::getenv("TMPDIR");
  const std::string folder = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  // O_TMPFILE makes a file with no name in the folder; where it is unsupported the open fails and
  // the mkostemp fallback below runs.
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string pattern = folder + "/quav-copy-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) unlink(pattern.c_str());
  }
  detail::UniqueFd copy(fd);
  if (!copy.valid()) throw Named(name, SystemInOutError(errno));
  char block[1 << 16];
  // The copy ends when the source reads 0. write may put fewer bytes than asked or be interrupted,
  // so each block is written in a loop until whole, and `copied` hears of it only then.
  for (std::size_t got; (got = source.Read(block, sizeof block)) != 0;) {
    for (std::size_t done = 0; done < got;) {
      const ssize_t put = write(copy.get(), block + done, got - done);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) throw Named(name, SystemInOutError(errno));
      done += static_cast<std::size_t>(put);
    }
    if (copied) copied(got);
  }
  // Release hands the descriptor to the caller; on any throw above, `copy` closes it and the
  // unnamed file goes with it.
  return copy.Release();
}

std::unique_ptr<Documents> Alone(std::unique_ptr<OneDocument> document) {
  return std::make_unique<AloneDocuments>(std::move(document));
}

InputBytes::InputBytes(const ReaderInput& input)
    : name_(input.name), fd_(input.fd), start_(input.start), source_(input.source) {
  struct stat info {};
  // fileSize_ stays 0 when fstat fails or `start` is at or past the end; a 1000-byte file with
  // start 200 gives 800.
  if (fd_ >= 0 && fstat(fd_, &info) == 0 && info.st_size > start_)
    fileSize_ = static_cast<std::uint64_t>(info.st_size - start_);
}

std::size_t InputBytes::Read(char* buffer, std::size_t size) {
  if (source_ != nullptr) {
    const std::size_t got = source_->Read(buffer, size);
    given_ += got;
    return got;
  }
  for (;;) {
    // The offset comes from start_ plus given_, so the descriptor's own position is never used or
    // moved.
    const ssize_t got = pread(fd_, buffer, size, start_ + static_cast<off_t>(given_));
    if (got >= 0) {
      given_ += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
    if (errno != EINTR) throw Named(name_, SystemInOutError(errno));
  }
}

std::int64_t InputBytes::Seek(std::int64_t offset, int whence) {
  if (source_ != nullptr) return -1;
  // Any `whence` other than SEEK_SET or SEEK_CUR counts from fileSize_: with 800 bytes, Seek(-10,
  // SEEK_END) gives 790. A position past the end is accepted.
  const std::int64_t base = whence == SEEK_SET   ? 0
                            : whence == SEEK_CUR ? static_cast<std::int64_t>(given_)
                                                 : static_cast<std::int64_t>(fileSize_);
  if (base + offset < 0) return -1;
  given_ = static_cast<std::uint64_t>(base + offset);
  return base + offset;
}

std::uint64_t InputBytes::Size() const {
  // For a file, the max keeps the size from falling behind what was actually read, should reads go
  // past the size fstat gave.
  return source_ != nullptr ? given_ : std::max(fileSize_, given_);
}

std::size_t LineFilter::Read(char* buffer, std::size_t size) {
  // Each pass reads up to 16384 bytes, hands every whole line (a final '\r' dropped) to the
  // transform, and keeps the unfinished rest in in_ until output exists or the end is reached.
  while (at_ == out_.size()) {
    out_.clear();
    at_ = 0;
    if (ended_) return 0;
    char block[16384];
    const std::size_t got = inner_.Read(block, sizeof block);
    if (got == 0) {
      ended_ = true;
      // At the end, a last line without a break still goes to Line, then End flushes what the
      // transform held back; ended_ makes later reads return 0.
      if (!in_.empty()) transform_->Line(in_, out_);
      in_.clear();
      transform_->End(out_);
      continue;
    }
    in_.append(block, got);
    std::size_t begin = 0;
    for (;;) {
      const std::size_t end = in_.find('\n', begin);
      if (end == std::string::npos) break;
      std::string_view line(in_.data() + begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      transform_->Line(line, out_);
      begin = end + 1;
    }
    in_.erase(0, begin);
    // With 150 KiB and no line break, two 64 KiB pieces go to Line and 22 KiB stays for the next
    // read.
    while (in_.size() >= kMostLine) {
      // No line break in sight: the first piece is shown as if it were a line of its own.
      std::string piece = in_.substr(0, kMostLine);
      in_.erase(0, kMostLine);
      transform_->Line(piece, out_);
    }
  }
  const std::size_t n = std::min(size, out_.size() - at_);
  std::memcpy(buffer, out_.data() + at_, n);
  at_ += n;
  return n;
}

bool HasLineStarting(std::string_view head, std::string_view prefix) {
  for (std::size_t at = 0; at < head.size();) {
    // A line that the end of `head` cuts shorter than `prefix` does not match.
    if (head.substr(at, prefix.size()) == prefix) return true;
    const std::size_t end = head.find('\n', at);
    if (end == std::string_view::npos) return false;
    at = end + 1;
  }
  return false;
}

}  // namespace quav::inputs::readers

namespace quav::inputs {

const std::vector<const Reader*>& DocumentReaders() {
  // Built once, on the first call; the list order is the asking order, and PDF and PST join it
  // only when built in.
  static const std::vector<const Reader*> readers = [] {
    std::vector<const Reader*> all = {&OfficeReader(), &ManPageReader(), &PodReader(),
                                      &VcardReader()};
#ifdef QUAV_READ_PDF
    all.push_back(&PdfReader());
#endif
#ifdef QUAV_READ_PST
    all.push_back(&PstReader());
#endif
    return all;
  }();
  return readers;
}

}  // namespace quav::inputs
