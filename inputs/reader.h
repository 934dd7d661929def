// The seam through which an input of some kind (mail, and whatever formats come next) becomes the
// texts a rule set scans. The walk, the archives and both front ends know only this: a reader
// says by an input's first bytes whether the input is its kind, and opens it as a series of
// documents (the messages of a mailbox; most kinds hold one), each a series of texts.
//
// How a reader plugs in:
//   1. Implement Reader (and the Documents and Document it gives) in inputs/readers/, next to the
//      library it reads through; declare its accessor in inputs/readers.h.
//   2. Let the front ends add it to InputsJob::readers (quav-scan's option for it, the window's
//      address mode). The readers are asked in the order of that list; the first that claims an
//      input reads it.
//   3. Fuzz it, and test it on small fixtures: a damaged document is an error naming it, and the
//      other documents of the input still count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/scan_rules.h"
#include "engine/stream_scan.h"

namespace quav::inputs {

// One document of an input, its texts given one at a time.
class Document {
 public:
  virtual ~Document() = default;
  // The input's name for a document on its own, "NAME:message N" or the like for one of several.
  virtual const std::string& name() const = 0;
  // The next text, or nullptr after the last; valid until the next call. For a damaged document
  // the first call throws why ("box.mbox:message 12: damaged message: ..."); a text's Read
  // throws when the input cannot be read.
  virtual ByteSource* Next() = 0;
  // Where the document ends, in bytes from where its reader began reading: for progress, which
  // then follows the input as it stands, whatever its texts decode to.
  virtual std::uint64_t EndsAt() const = 0;
  // What was found wrong with it that did not keep it from being read; complete once its texts
  // are read.
  virtual const std::vector<std::string>& Warnings() const = 0;
};

// The documents of one input, one at a time, in the order of the input.
class Documents {
 public:
  virtual ~Documents() = default;
  // The next document, or nullptr after the last; valid until the next call. Throws when the
  // input cannot be read at all.
  virtual Document* Next() = 0;
  // The bytes it reads, from where it begins to the end of the input (for progress).
  virtual std::uint64_t Size() const = 0;
  // The documents cut into up to `most` stretches that may be read at once, each on a thread of
  // its own: read one after the other they give the documents, names, warnings and damage that
  // this would, and their sizes add up to its size. Empty (the default) when the input is not
  // worth cutting or cannot be cut: this then gives every document. Asked before the first
  // Next; the stretches are read while this lives, and this gives nothing then.
  virtual std::vector<std::unique_ptr<Documents>> Stretches(unsigned most) {
    static_cast<void>(most);
    return {};
  }
};

// An input handed to a reader that claimed it: either a descriptor that can seek, or a source
// that cannot, whose first bytes (`head`) the reader was shown and will be given again.
struct ReaderInput {
  std::string name;
  const unsigned char* head = nullptr;  // the first bytes, as shown to Reader::Reads
  std::size_t headSize = 0;
  int fd = -1;                   // a regular file (not closed), read from `start`, or -1
  std::int64_t start = 0;        //
  ByteSource* source = nullptr;  // otherwise the input as a stream, from its first byte
  // Told the bytes of each piece a reader copies from `source` before it reads (for progress);
  // may be empty.
  std::function<void(std::uint64_t)> copied{};
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Whether an input whose first `got` bytes (up to 512) are `head` is of this reader's kind.
  virtual bool Reads(const unsigned char* head, std::size_t got) const = 0;
  // Opens an input it claimed, read as the rules of the scan want (see InputWants). Throws the
  // input's errors, each naming it.
  virtual std::unique_ptr<Documents> Open(const ReaderInput& input,
                                          const InputWants& wants) const = 0;
};

// Every text of every document of `documents`, one after the other as one source, each ended by a
// line break: an input scanned at once by rules whose items never span a line break, to which it
// is the same as each text on its own. A damaged document gives nothing and is told to `damaged`
// with its error; the warnings of each document go to `warn`.
class JoinedDocuments : public ByteSource {
 public:
  using Damaged = std::function<void(const std::string& name, std::exception_ptr error)>;
  using Warn = std::function<void(const std::string& warning)>;
  JoinedDocuments(Documents& documents, Damaged damaged, Warn warn)
      : documents_(documents), damaged_(std::move(damaged)), warn_(std::move(warn)) {}
  std::size_t Read(char* buffer, std::size_t size) override;
  // How far the documents given whole so far (and those damaged) go, as Document::EndsAt.
  std::uint64_t ReadTo() const { return readTo_; }

 private:
  // Reads the texts of the current document, each ended by a line break; 0 after its last.
  std::size_t ReadTexts(char* buffer, std::size_t size);

  Documents& documents_;
  Damaged damaged_;
  Warn warn_;
  Document* document_ = nullptr;
  ByteSource* text_ = nullptr;
  bool started_ = false;  // the current document gave its first text
  std::uint64_t readTo_ = 0;
};

}  // namespace quav::inputs
