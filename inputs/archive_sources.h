// What the walk of compressed files and archives reads through: libarchive's readers, the feeds
// that give a reader its bytes (gzip inflated by zlib, a member read inside another), and the
// sources that give a member's bytes to whoever visits it. Errors are quav::Error, named after
// the input or member they concern.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/error.h"
#include "engine/stream_scan.h"
#include "inputs/archive_members.h"

namespace quav::inputs::detail::archives {

constexpr std::size_t kArchiveBlock = std::size_t{1} << 17;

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
ArchivePtr NewReader(bool archives = true);

// Whether the reader `a` decompresses what it reads.
bool HasFilter(archive* a);
// Whether the reader `a` reads an archive, rather than one stream of data.
bool IsArchive(archive* a);

// Member names come from the archive: bytes that would act on a terminal become '?'.
std::string Printable(const char* name);

// The error of the reader `a`, naming `name`: a damaged archive, or data that cannot be
// decompressed, with the system's cause where there is one.
Error ArchiveError(archive* a, const std::string& name);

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
  static la_ssize_t Read(archive* a, void* self, const void** buffer);

  // Reads and checks what libarchive left unread once it found the end of an archive (the end of
  // a tar comes before the end of the gzip data around it). Throws what is wrong with it: the
  // damage met while libarchive read, or after.
  void Finish();

 private:
  // Inflates the next block into out_; 0 once all the data was read and found whole.
  std::size_t Next();

  Error Damaged(const std::string& detail) const;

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
  std::size_t Read(char* buffer, std::size_t size) override;
  // The archive cannot be read any further.
  bool fatal() const { return fatal_; }

 private:
  // The next block of the member's data; false at its end. Throws the archive's error.
  bool NextBlock();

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

// A new reader (see NewReader) opened by `open(reader)`, which gives libarchive's status, with its
// first header read into `entry`; `first` is the status of that read, ARCHIVE_FATAL when the
// reader could not be opened.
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
int Layers(archive* a);

// Reads the whole of a 7z archive, block by block from `pull`, into memory, where libarchive can
// seek in it as it must; at most `most` bytes, past which it is an error naming it.
std::string ReadWhole(const GzipFeed::Pull& pull, const std::string& name, std::uint64_t most);

}  // namespace quav::inputs::detail::archives
