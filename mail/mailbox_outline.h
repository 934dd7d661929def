// Where the messages of a mailbox stand, read from its lines before GMime parses them: the
// "From " lines that begin them, and where one holds more than GMime is given of one message.
// Internal to the mail library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace quav::mail::internal {

// "NAME: REASON" for the system error `err`.
Error ReadError(const std::string& name, int err);

// The file of `fd` opened again, with a file offset of its own: GMime's stream moves the offset
// before each read, and parsers of stretches of one file read it at once on several threads.
// A duplicate of `fd` (sharing its offset) where the file cannot be opened again.
int OwnDescriptor(int fd, bool* shared = nullptr);

// What one message holds that GMime would keep in memory at once: a part for each boundary line,
// a header for each line of a header block. A message of any size is read from the file, but
// its structure GMime builds whole before a text of it is read: a message with more than these
// is given to GMime only up to the line where it has them, and the rest is read as text.
constexpr long kMostParts = 10000;
constexpr long kMostHeaderLines = 50000;

// The next message of the input as its lines show it, before GMime reads it.
struct Outline {
  std::int64_t begins = -1;  // its "From " line (mbox) or its first byte; -1: no message left
  std::int64_t ends = -1;    // where the next "From " line begins, or the end of the input
  std::int64_t cut = -1;     // the first line past kMostParts or kMostHeaderLines, or -1
  std::string why;           // what the cut bounds, for the warning
};

// Blocks of a file read ahead once for the outlines of the messages they hold, most of which are
// far shorter than a block.
class Blocks {
 public:
  // `end`: where the bytes to read end, -1 at the end of the file.
  Blocks(int fd, std::int64_t end, const std::string& name)
      : fd_(fd), end_(end), name_(name), block_(std::size_t{64} << 10) {}
  // The bytes from `at` on that one read gives; empty at the end.
  std::string_view At(std::int64_t at);

 private:
  int fd_;
  std::int64_t end_;
  const std::string& name_;
  std::vector<char> block_;
  std::int64_t from_ = 0;
  std::size_t size_ = 0;
};

// Reads the lines of the file from `from` on: for an mbox the message is the one whose "From "
// line comes first; a message on its own is the whole input.
Outline OutlineAt(Blocks& blocks, std::int64_t from, bool mbox);

// Where the first "From " line at or after `from` begins in `fd`, or -1 when there is none.
std::int64_t NextFromLine(int fd, std::int64_t from, const std::string& name);
// The same, before `end` (-1: the end of the file).
std::int64_t NextFromLine(int fd, std::int64_t from, std::int64_t end, const std::string& name);

// How many "From " lines begin from `from` to `to`, one at `from` itself included.
long FromLines(int fd, std::int64_t from, std::int64_t to, const std::string& name);

}  // namespace quav::mail::internal
