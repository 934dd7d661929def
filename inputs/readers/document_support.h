// What the readers of documents (man pages, POD, Office, OpenDocument, PDF) share: the bytes of
// an input as they are, an input read as one document, a text filtered line by line, and how
// damage is named. Internal to inputs/readers/.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/utf8.h"
#include "inputs/reader.h"

namespace quav::inputs::readers {

// "NAME: damaged document: DETAIL", an input error.
Error DamagedDocument(const std::string& name, const std::string& detail);

// The bytes of an input from its first byte: a descriptor read from where it begins (with
// pread, so that nothing else moves it), or the source it was given as; counts what it gave.
class InputBytes : public ByteSource {
 public:
  explicit InputBytes(const ReaderInput& input);
  std::size_t Read(char* buffer, std::size_t size) override;
  std::uint64_t given() const { return given_; }
  // Moves where a descriptor is read from (lseek's `whence`), for readers that must seek; -1
  // for a source, which cannot.
  std::int64_t Seek(std::int64_t offset, int whence);
  // The input's size: a file's from where it begins, or what a source gave so far.
  std::uint64_t Size() const;

 private:
  std::string name_;
  int fd_;
  off_t start_;
  ByteSource* source_;
  std::uint64_t given_ = 0;  // where a descriptor is read from next
  std::uint64_t fileSize_ = 0;
};

// The bytes of `source` copied to a temporary file under $TMPDIR (or /tmp) that has no name (or
// loses it at once), for a library that reads only from a file it opens itself: the descriptor,
// which the caller closes, and with it the copy.
// `copied`, if given, is told the bytes of each piece copied. Throws the source's errors, and
// "NAME: REASON" when the copy cannot be written.
int CopyToTemporaryFile(ByteSource& source, const std::string& name,
                        const std::function<void(std::uint64_t)>& copied = {});

// An input that is one document, named as the input, whose texts come from NextText. The first
// NextText throws for a document that is damaged from the start; a later one (or a text's Read)
// for one damaged further on, which fails the input.
class OneDocument : public Document {
 public:
  explicit OneDocument(const ReaderInput& input) : name_(input.name), bytes_(input) {}
  const std::string& name() const override { return name_; }
  ByteSource* Next() final { return NextText(); }
  std::uint64_t EndsAt() const override { return bytes_.Size(); }
  const std::vector<std::string>& Warnings() const override { return warnings_; }
  std::uint64_t Size() const { return bytes_.Size(); }

 protected:
  virtual ByteSource* NextText() = 0;
  InputBytes& bytes() { return bytes_; }

 private:
  std::string name_;
  InputBytes bytes_;
  std::vector<std::string> warnings_;
};

// The documents of an input that is `document` alone.
std::unique_ptr<Documents> Alone(std::unique_ptr<OneDocument> document);

// Turns the lines of a text into what a reader sees of them.
class LineTransform {
 public:
  virtual ~LineTransform() = default;
  // Appends what `line` (without its line break) shows to `out`, and the line break after it
  // when it has one.
  virtual void Line(std::string_view line, std::string& out) = 0;
  // Appends what is still held back at the end of the text.
  virtual void End(std::string&) {}
};

// The text of `inner` as `transform` shows it, line by line. A line longer than kMostLine bytes
// is given to it in pieces of that size, so that memory stays bounded by them.
class LineFilter : public ByteSource {
 public:
  static constexpr std::size_t kMostLine = std::size_t{64} << 10;
  LineFilter(ByteSource& inner, std::unique_ptr<LineTransform> transform)
      : inner_(inner), transform_(std::move(transform)) {}
  std::size_t Read(char* buffer, std::size_t size) override;

 private:
  ByteSource& inner_;
  std::unique_ptr<LineTransform> transform_;
  std::string in_;   // read, not yet a whole line
  std::string out_;  // shown, not yet given
  std::size_t at_ = 0;
  bool ended_ = false;
};

// An input that is one document of one text: its bytes as `transform` shows them.
class FilteredDocument : public OneDocument {
 public:
  FilteredDocument(const ReaderInput& input, std::unique_ptr<LineTransform> transform)
      : OneDocument(input), text_(bytes(), std::move(transform)) {}

 protected:
  ByteSource* NextText() override {
    if (given_) return nullptr;
    given_ = true;
    return &text_;
  }

 private:
  LineFilter text_;
  bool given_ = false;
};

using quav::AppendUtf8;

// Whether `head` holds a line (at its start or after a line break) that begins with `prefix`.
bool HasLineStarting(std::string_view head, std::string_view prefix);

}  // namespace quav::inputs::readers
