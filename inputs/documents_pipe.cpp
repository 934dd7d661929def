#include "inputs/documents_pipe.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "engine/error.h"
#include "engine/platform/unique_fd.h"

namespace quav::inputs {
namespace {

// A record is a tag, the length of what follows (4 bytes, this machine's order: both ends are
// on one machine) and that much.
enum Tag : char {
  kDocument = 'M',     // a document begins: its name
  kText = 'T',         // a text of it begins
  kBytes = 'B',        // bytes of that text
  kWarning = 'W',      // a warning of the document, after its texts
  kEnd = 'E',          // the document ends: where (8 bytes)
  kError = 'X',        // a quav::Error: kind, code, system error (4 bytes each) and the message
  kOutOfMemory = 'O',  // the sender ran out of memory, and sends no more
  kLast = 'Z',         // every document was sent
};
constexpr std::size_t kHead = 5;
constexpr std::size_t kChunk = std::size_t{64} << 10;

// The reader at the other end has gone: ends the sending (no quav::Error, so that nothing on
// the way takes it for a damaged document).
struct ReaderGone {
  int err;
};

class RecordWriter {
 public:
  explicit RecordWriter(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
  void Put(Tag tag, const void* data, std::size_t size) {
    const auto length = static_cast<std::uint32_t>(size);
    if (buffer_.size() + kHead + size > kBuffer) Flush();
    buffer_.push_back(tag);
    Append(&length, sizeof length);
    Append(data, size);
  }
  void Put(Tag tag, const std::string& text) { Put(tag, text.data(), text.size()); }
  void Put(Tag tag) { Put(tag, nullptr, 0); }
  void PutError(const Error& e) {
    std::string record(12, '\0');
    const std::int32_t fields[3] = {static_cast<std::int32_t>(e.kind()), e.code(), e.systemError()};
    std::memcpy(record.data(), fields, sizeof fields);
    record += e.what();
    Put(kError, record);
  }
  void Flush() {
    for (std::size_t at = 0; at < buffer_.size();) {
      const ssize_t put = write(fd_, buffer_.data() + at, buffer_.size() - at);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) throw ReaderGone{put < 0 ? errno : EPIPE};
      at += static_cast<std::size_t>(put);
    }
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kBuffer = kChunk + 4096;
  void Append(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
  }
  int fd_;
  std::vector<char> buffer_;
};

// Sends one document; false once the sender ran out of memory and sends no more.
bool SendDocument(Document& document, RecordWriter& out) {
  out.Put(kDocument, document.name());
  try {
    std::vector<char> chunk(kChunk);
    while (ByteSource* text = document.Next()) {
      out.Put(kText);
      for (std::size_t got; (got = text->Read(chunk.data(), chunk.size())) != 0;) {
        out.Put(kBytes, chunk.data(), got);
      }
    }
  } catch (const Error& e) {
    out.PutError(e);
  } catch (const std::bad_alloc&) {
    out.Put(kOutOfMemory);
    return false;
  }
  for (const std::string& warning : document.Warnings()) out.Put(kWarning, warning);
  const std::uint64_t end = document.EndsAt();
  out.Put(kEnd, &end, sizeof end);
  return true;
}

class ReceivedDocuments;

// The current document of ReceivedDocuments.
class ReceivedDocument : public Document {
 public:
  explicit ReceivedDocument(ReceivedDocuments& from) : from_(from) {}
  const std::string& name() const override { return name_; }
  ByteSource* Next() override;
  std::uint64_t EndsAt() const override;
  const std::vector<std::string>& Warnings() const override;

 private:
  friend class ReceivedDocuments;
  ReceivedDocuments& from_;
  std::string name_;
};

// The current text of the current document.
class ReceivedText : public ByteSource {
 public:
  explicit ReceivedText(ReceivedDocuments& from) : from_(from) {}
  std::size_t Read(char* buffer, std::size_t size) override;

 private:
  ReceivedDocuments& from_;
};

class ReceivedDocuments : public Documents {
 public:
  ReceivedDocuments(int in, std::string name, std::uint64_t size,
                    std::function<std::string()> ended)
      : in_(in), name_(std::move(name)), size_(size), ended_(std::move(ended)) {}

  Document* Next() override {
    if (last_) return nullptr;
    if (inDocument_) EndDocument();
    const Tag tag = NextTag();
    if (tag == kLast) {
      last_ = true;
      return nullptr;
    }
    if (tag != kDocument) Unexpected(tag);
    document_.name_ = Payload();
    warnings_.clear();
    endsAt_ = 0;
    inDocument_ = true;
    inText_ = false;
    return &document_;
  }
  std::uint64_t Size() const override { return size_; }

  // The next text of the current document, or nullptr after its last.
  ByteSource* NextText() {
    if (!inDocument_) return nullptr;
    SkipText();
    for (;;) {
      const Tag tag = NextTag();
      if (tag == kText) {
        inText_ = true;
        return &text_;
      }
      if (!Settle(tag)) return nullptr;
    }
  }
  std::size_t ReadText(char* buffer, std::size_t size) {
    if (!inText_) return 0;
    while (left_ == 0) {
      const Tag tag = NextTag();
      if (tag == kBytes) {
        left_ = length_;
        continue;
      }
      inText_ = false;
      if (tag == kError) throw ReceivedError();
      if (tag == kOutOfMemory) throw std::bad_alloc();
      held_ = true;  // the record after the text, for the next ask
      return 0;
    }
    const std::size_t got = Take(buffer, std::min<std::size_t>(size, left_));
    left_ -= got;
    return got;
  }
  std::uint64_t DocumentEndsAt() {
    EndDocument();
    return endsAt_;
  }
  const std::vector<std::string>& DocumentWarnings() {
    EndDocument();
    return warnings_;
  }

 private:
  // Reads on to the current document's end record, keeping its warnings and its end and passing
  // over what its reader did not ask for.
  void EndDocument() {
    if (!inDocument_) return;
    SkipText();
    while (inDocument_) {
      const Tag tag = NextTag();
      if (tag == kText) continue;
      if (tag == kBytes) {
        Skip(length_);
        continue;
      }
      if (tag == kError) {
        Skip(length_);  // met by a reader that did not read the texts
        continue;
      }
      Settle(tag);
    }
  }
  // A record that may stand among a document's texts, after them or at its end: false at the
  // end. An error or running out of memory is thrown, where the sender met it.
  bool Settle(Tag tag) {
    switch (tag) {
      case kWarning:
        warnings_.push_back(Payload());
        return true;
      case kEnd: {
        const std::string end = Payload();
        if (end.size() != sizeof endsAt_) Unexpected(tag);
        std::memcpy(&endsAt_, end.data(), sizeof endsAt_);
        inDocument_ = false;
        return false;
      }
      case kError:
        throw ReceivedError();
      case kOutOfMemory:
        throw std::bad_alloc();
      default:
        Unexpected(tag);
    }
  }
  void SkipText() {
    if (!inText_) return;
    while (ReadText(scratch_, sizeof scratch_) != 0) {
    }
  }
  Error ReceivedError() {
    const std::string record = Payload();
    if (record.size() < 12) Unexpected(kError);
    std::int32_t fields[3];
    std::memcpy(fields, record.data(), sizeof fields);
    return Error(static_cast<ErrorKind>(fields[0]), fields[1], record.substr(12), fields[2]);
  }
  [[noreturn]] void Unexpected(Tag tag) {
    if (tag == kError) throw ReceivedError();
    if (tag == kOutOfMemory) throw std::bad_alloc();
    throw Error(ErrorKind::kInOut, CodeForSystemError(EIO),
                name_ + ": " + (ended_ ? ended_() : std::string("read by a helper that stopped")),
                EIO);
  }

  // The tag of the next record, whose length is then `length_`; one held back is given again.
  Tag NextTag() {
    if (held_) {
      held_ = false;
      return tag_;
    }
    if (!Fill(kHead)) Unexpected(static_cast<Tag>(0));
    tag_ = static_cast<Tag>(buffer_[at_]);
    std::memcpy(&length_, buffer_.data() + at_ + 1, sizeof length_);
    at_ += kHead;
    return tag_;
  }
  std::string Payload() {
    std::string payload(length_, '\0');
    if (Take(payload.data(), length_) != length_) Unexpected(static_cast<Tag>(0));
    return payload;
  }
  void Skip(std::size_t size) {
    for (std::size_t left = size; left != 0;) {
      const std::size_t got = Take(scratch_, std::min(left, sizeof scratch_));
      if (got == 0) Unexpected(static_cast<Tag>(0));
      left -= got;
    }
  }
  // Up to `size` bytes of the record's payload; as many as the buffer holds, or fewer at the
  // end of the pipe (0).
  std::size_t Take(char* to, std::size_t size) {
    std::size_t taken = 0;
    while (taken < size) {
      if (at_ == have_ && !Fill(1)) break;
      const std::size_t n = std::min(size - taken, have_ - at_);
      std::memcpy(to + taken, buffer_.data() + at_, n);
      at_ += n;
      taken += n;
    }
    return taken;
  }
  // At least `size` bytes in the buffer from `at_`; false at the end of the pipe.
  bool Fill(std::size_t size) {
    if (have_ - at_ >= size) return true;
    std::memmove(buffer_.data(), buffer_.data() + at_, have_ - at_);
    have_ -= at_;
    at_ = 0;
    while (have_ < size) {
      const ssize_t got = read(in_.get(), buffer_.data() + have_, buffer_.size() - have_);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      have_ += static_cast<std::size_t>(got);
    }
    return true;
  }

  friend class ReceivedDocument;
  friend class ReceivedText;
  detail::UniqueFd in_;
  std::string name_;
  std::uint64_t size_;
  std::function<std::string()> ended_;
  std::vector<char> buffer_ = std::vector<char>(kChunk * 2);
  std::size_t at_ = 0;
  std::size_t have_ = 0;
  Tag tag_ = kLast;
  std::uint32_t length_ = 0;
  bool held_ = false;
  bool last_ = false;
  bool inDocument_ = false;
  bool inText_ = false;
  std::size_t left_ = 0;  // of the current bytes record
  std::vector<std::string> warnings_;
  std::uint64_t endsAt_ = 0;
  char scratch_[4096];
  ReceivedDocument document_{*this};
  ReceivedText text_{*this};
};

ByteSource* ReceivedDocument::Next() {
  return from_.NextText();
}
std::uint64_t ReceivedDocument::EndsAt() const {
  return from_.DocumentEndsAt();
}
const std::vector<std::string>& ReceivedDocument::Warnings() const {
  return from_.DocumentWarnings();
}
std::size_t ReceivedText::Read(char* buffer, std::size_t size) {
  return from_.ReadText(buffer, size);
}

}  // namespace

void SendDocuments(Documents& documents, int out) {
  RecordWriter writer(out);
  try {
    try {
      while (Document* document = documents.Next()) {
        if (!SendDocument(*document, writer)) {
          writer.Flush();
          return;
        }
      }
      writer.Put(kLast);
    } catch (const Error& e) {
      writer.PutError(e);
    } catch (const std::bad_alloc&) {
      writer.Put(kOutOfMemory);
    }
    writer.Flush();
  } catch (const ReaderGone& gone) {
    throw Error(ErrorKind::kWrite, 0,
                std::string("the reader of the documents has gone: ") + std::strerror(gone.err),
                gone.err);
  }
}

std::unique_ptr<Documents> ReceiveDocuments(int in, std::string name, std::uint64_t size,
                                            std::function<std::string()> ended) {
  return std::make_unique<ReceivedDocuments>(in, std::move(name), size, std::move(ended));
}

}  // namespace quav::inputs
