// Outlook data files (.pst) through libpst: the messages under the top of the personal folders,
// one document each, read one at a time, so that memory follows the index libpst loads and one
// message, not the file.
//
// libpst trusts the file: a damaged one can make it read through a null pointer or past the end
// of its own buffers, and it keeps the strings it converts in buffers of its own that threads
// would share. So each file is read by libpst in a child process of its own, which writes what it
// finds to a pipe (a message begins, a text, a warning, an error, the end); the pipe holds a few
// of them at most, so the child reads no further ahead than the scan. A child that dies is a
// damaged file, an error naming it, and the other inputs still count.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/unique_fd.h"
#include "inputs/named_error.h"
#include "inputs/readers.h"
#include "inputs/readers/document_support.h"
#include "inputs/readers/mail_documents.h"
#include "inputs/readers/pst_records.h"
#include "mail/html_text.h"
#include "mail/mail_reader.h"

namespace quav::inputs {
namespace {

using namespace pst;  // NOLINT: the records are this reader's own words
using readers::DamagedDocument;

// One message, its texts made one at a time from its pieces.
class PstMessage : public Document {
 public:
  // Begins the message `name`, its pieces and warnings then added through pieces() and
  // warnings(); `damaged`: it cannot be read, and its first Next throws.
  void Start(std::string name, std::uint64_t endsAt, bool addressHeaders, bool damaged) {
    name_ = std::move(name);
    pieces_.clear();
    endsAt_ = endsAt;
    addressHeaders_ = addressHeaders;
    damaged_ = damaged;
    warnings_.clear();
    mail_.reset();
    html_.reset();
    text_.reset();
  }
  std::deque<Piece>& pieces() { return pieces_; }
  std::vector<std::string>& warnings() { return warnings_; }

  const std::string& name() const override { return name_; }
  std::uint64_t EndsAt() const override { return endsAt_; }
  const std::vector<std::string>& Warnings() const override { return warnings_; }

  ByteSource* Next() override {
    if (damaged_) {
      throw Error(ErrorKind::kInOut, CodeForSystemError(EIO),
                  name_ + ": damaged message: its properties cannot be read");
    }
    for (;;) {
      if (mail_) {
        if (ByteSource* text = NextOfMail()) return text;
        mail_.reset();
      }
      html_.reset();
      if (pieces_.empty()) return nullptr;
      Piece piece = std::move(pieces_.front());
      pieces_.pop_front();
      if (piece.bytes.empty() || piece.bytes.back() != '\n') piece.bytes += '\n';
      text_ = std::make_unique<StringSource>(std::move(piece.bytes));
      if (piece.kind == Piece::kText) return text_.get();
      if (piece.kind == Piece::kHtml) {
        html_ = std::make_unique<mail::HtmlText>(*text_);
        return html_.get();
      }
      OpenMail();
    }
  }

 private:
  // The texts mail/ reads out of a message in Internet form: decoded, its address headers read
  // by a mail parser, its message identifiers left out.
  void OpenMail() {
    mail::MailOptions options;
    options.addressHeaders = addressHeaders_;
    try {
      mail_ =
          std::make_unique<mail::MessageReader>(*text_, name_, mail::MailFormat::kMessage, options);
      texts_ = mail_->Next();
    } catch (const Error& e) {
      Unread(e);
    }
  }

  ByteSource* NextOfMail() {
    try {
      while (texts_ != nullptr) {
        if (ByteSource* text = texts_->Next()) return text;
        for (const std::string& warning : texts_->Warnings()) warnings_.push_back(warning);
        texts_ = mail_->Next();
      }
    } catch (const Error& e) {
      Unread(e);
    }
    return nullptr;
  }

  // Mail inside a message that cannot be read as mail (headers with no header line): the rest
  // of the message still counts.
  void Unread(const Error& e) {
    warnings_.push_back(std::string(e.what()) + ", left out");
    texts_ = nullptr;
  }

  std::string name_;
  std::deque<Piece> pieces_;
  std::uint64_t endsAt_ = 0;
  bool addressHeaders_ = false;
  bool damaged_ = false;
  std::vector<std::string> warnings_;
  std::unique_ptr<StringSource> text_;
  std::unique_ptr<mail::HtmlText> html_;
  std::unique_ptr<mail::MessageReader> mail_;
  mail::MessageTexts* texts_ = nullptr;
};

// Where the header says the file ends, or 0 when it does not say (a header of a kind not known).
std::uint64_t EndInHeader(int fd) {
  unsigned char header[0xC0] = {};
  if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return 0;
  const unsigned version = header[10] | (header[11] << 8);
  std::uint64_t end = 0;
  if (version == 14 || version == 15) {
    for (int i = 3; i >= 0; --i) end = end << 8 | header[0xA8 + i];
  } else if (version >= 21) {
    for (int i = 7; i >= 0; --i) end = end << 8 | header[0xB8 + i];
  }
  return end;
}

// What the parent does: starts the child and reads its records as the documents are asked for.
class PstDocuments : public Documents {
 public:
  PstDocuments(const ReaderInput& input, const InputWants& wants)
      : name_(input.name), addressHeaders_(wants.addressHeaders) {
    // libpst opens a file by its name: the input's own when it is a whole file, else a copy.
    if (input.fd >= 0 && input.start == 0) {
      fd_ = input.fd;
    } else {
      readers::InputBytes bytes(input);
      copy_.emplace(readers::CopyToTemporaryFile(bytes, name_, input.copied));
      fd_ = copy_->get();
    }
    struct stat info {};
    if (fstat(fd_, &info) == 0) size_ = static_cast<std::uint64_t>(info.st_size);
  }
  ~PstDocuments() override {
    from_.reset();
    if (child_ > 0) {
      kill(child_, SIGKILL);
      Reap();
    }
  }
  PstDocuments(const PstDocuments&) = delete;
  PstDocuments& operator=(const PstDocuments&) = delete;

  std::uint64_t Size() const override { return size_; }

  Document* Next() override {
    if (!started_) Start();
    if (ended_) return nullptr;
    if (!Record()) return Died();
    switch (tag_) {
      case kEnd:
        ended_ = true;
        return nullptr;
      case kDamaged:
        throw DamagedDocument(name_, record_);
      case kEncrypted:
        throw Error(ErrorKind::kInOut, CodeForSystemError(EIO), name_ + ": encrypted, not read");
      case kMessage:
        break;
      default:
        throw DamagedDocument(name_, "libpst's reader gave what it should not");
    }
    std::uint64_t endsAt = 0;
    std::memcpy(&endsAt, record_.data(), std::min(record_.size(), sizeof endsAt));
    const bool damaged = record_.size() > sizeof endsAt && record_[sizeof endsAt] == '1';
    message_.Start(name_ + ":message " + std::to_string(++count_), std::min(endsAt, size_),
                   addressHeaders_, damaged);
    // Its pieces and warnings, up to the next record that is none of them.
    while (Record()) {
      if (tag_ == Piece::kText || tag_ == Piece::kHtml || tag_ == Piece::kMail) {
        message_.pieces().push_back({static_cast<Piece::Kind>(tag_), std::move(record_)});
      } else if (tag_ == kWarning) {
        message_.warnings().push_back(std::move(record_));
      } else {
        held_ = true;
        break;
      }
    }
    return &message_;
  }

 private:
  void Start() {
    started_ = true;
    const std::uint64_t end = EndInHeader(fd_);
    if (end > size_) {
      throw DamagedDocument(
          name_, "truncated, " + std::to_string(size_) + " of " + std::to_string(end) + " bytes");
    }
    // On the helper program where there is one: a process started afresh, where no lock that
    // another thread of this one held can be left locked.
    const std::string helper = StretchHelper();
    if (!helper.empty()) {
      from_.emplace();
      child_ = SpawnHelper(helper, {"pst", name_, std::to_string(size_)}, fd_, *from_);
      if (child_ > 0) return;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw Named(name_, SystemInOutError(errno));
    from_.emplace(ends[0]);
    const detail::UniqueFd to(ends[1]);
    child_ = fork();
    if (child_ < 0) throw Named(name_, SystemInOutError(errno));
    if (child_ == 0) {
      // Only the pipe's other end is left to write to; a parent gone ends the walk.
      signal(SIGPIPE, SIG_IGN);
      close(ends[0]);
      Channel out(ends[1]);
      try {
        WalkFile(name_, size_, out, "/proc/self/fd/" + std::to_string(fd_));
      } catch (...) {
        _exit(3);
      }
      _exit(0);
    }
  }

  // Reads the next record into tag_ and record_ (or takes the one held back); false at the end
  // of the pipe.
  bool Record() {
    if (held_) {
      held_ = false;
      return true;
    }
    char head[1 + sizeof(std::uint64_t)];
    if (!ReadFully(head, sizeof head)) return false;
    tag_ = head[0];
    std::uint64_t size = 0;
    std::memcpy(&size, head + 1, sizeof size);
    record_.clear();
    // Read in blocks, so that a length the child never wrote all of costs no more than it gave.
    for (char block[1 << 16]; size > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof block));
      if (!ReadFully(block, n)) return false;
      record_.append(block, n);
      size -= n;
    }
    return true;
  }

  bool ReadFully(char* buffer, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      const ssize_t got = read(from_->get(), buffer + done, size - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw Named(name_, SystemInOutError(errno));
      if (got == 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  // The pipe ended before the child said the end: it died on the file.
  Document* Died() {
    ended_ = true;
    const int status = Reap();
    if (WIFSIGNALED(status)) {
      throw DamagedDocument(
          name_, std::string("libpst failed on it (") + strsignal(WTERMSIG(status)) + ")");
    }
    throw DamagedDocument(name_, "libpst failed on it");
  }

  int Reap() {
    int status = 0;
    while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
    return status;
  }

  std::string name_;
  bool addressHeaders_;
  std::optional<detail::UniqueFd> copy_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool started_ = false;
  bool ended_ = false;
  pid_t child_ = -1;
  std::optional<detail::UniqueFd> from_;
  char tag_ = 0;
  std::string record_;
  bool held_ = false;  // the record read last is the next one's
  long count_ = 0;
  PstMessage message_;
};

class Pst : public Reader {
 public:
  bool Reads(const unsigned char* head, std::size_t got) const override {
    return got >= 4 && std::memcmp(head, "!BDN", 4) == 0;
  }
  std::unique_ptr<Documents> Open(const ReaderInput& input,
                                  const InputWants& wants) const override {
    return std::make_unique<PstDocuments>(input, wants);
  }
};

}  // namespace

const Reader& PstReader() {
  static const Pst reader;
  return reader;
}

}  // namespace quav::inputs
