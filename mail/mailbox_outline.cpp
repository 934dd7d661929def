#include "mail/mailbox_outline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quav::mail::internal {

Error ReadError(const std::string& name, int err) {
  return Error(ErrorKind::kInOut, CodeForSystemError(err), name + ": " + std::strerror(err), err);
}

// The file of `fd` opened again, with a file offset of its own: GMime's stream moves the offset
// before each read, and parsers of stretches of one file read it at once on several threads.
// A duplicate of `fd` (sharing its offset) where the file cannot be opened again.
int OwnDescriptor(int fd, bool* shared) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (shared != nullptr) *shared = own < 0;
  if (own < 0) own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return own;
}

std::string_view Blocks::At(std::int64_t at) {
  if (at < from_ || at >= from_ + static_cast<std::int64_t>(size_)) {
    std::size_t want = block_.size();
    if (end_ >= 0) want = static_cast<std::size_t>(std::clamp<std::int64_t>(end_ - at, 0, want));
    ssize_t got = 0;
    do {
      got = want == 0 ? 0 : pread(fd_, block_.data(), want, static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw ReadError(name_, errno);
    from_ = at;
    size_ = static_cast<std::size_t>(got);
  }
  return std::string_view(block_.data(), size_).substr(static_cast<std::size_t>(at - from_));
}

Outline OutlineAt(Blocks& blocks, std::int64_t from, bool mbox) {
  Outline outline;
  if (!mbox) outline.begins = from;
  char head[5];
  std::size_t headSize = 0;  // of the current line's first bytes, in `head`
  std::int64_t lineStart = from;
  bool inHeaders = !mbox;
  long parts = 0;
  long headerLines = 0;
  // Decides the line that begins at `lineStart`, whose first bytes `head` holds; false once the
  // message has ended.
  const auto line = [&] {
    const std::string_view first(head, headSize);
    if (mbox && first == "From ") {
      if (outline.begins >= 0) {
        outline.ends = lineStart;
        return false;
      }
      outline.begins = lineStart;
      inHeaders = true;
      return true;
    }
    if (outline.begins < 0 || outline.cut >= 0) return true;
    if (first.empty() || first == "\r") {
      inHeaders = false;
    } else if (first.size() >= 2 && first[0] == '-' && first[1] == '-') {
      inHeaders = true;
      if (++parts > kMostParts) {
        outline.cut = lineStart;
        outline.why = "more than " + std::to_string(kMostParts) + " parts";
      }
    } else if (inHeaders && ++headerLines > kMostHeaderLines) {
      outline.cut = lineStart;
      outline.why = "more than " + std::to_string(kMostHeaderLines) + " header lines";
    }
    return true;
  };
  std::int64_t at = from;
  for (std::string_view bytes; !(bytes = blocks.At(at)).empty();) {
    const char* p = bytes.data();
    const char* stop = p + bytes.size();
    while (p < stop) {
      while (headSize < sizeof head && p < stop && *p != '\n') head[headSize++] = *p++;
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', stop - p));
      if (nl == nullptr) {
        p = stop;  // the line goes on in the next block
        break;
      }
      if (!line()) return outline;
      p = nl + 1;
      headSize = 0;
      lineStart = at + (p - bytes.data());
    }
    at += static_cast<std::int64_t>(bytes.size());
  }
  if (headSize > 0 && !line()) return outline;
  if (outline.begins >= 0) outline.ends = at;
  return outline;
}

std::int64_t NextFromLine(int fd, std::int64_t from, const std::string& name) {
  constexpr std::string_view kFrom = "\nFrom ";
  std::vector<char> block(std::size_t{64} << 10);
  // Each block is read from one byte before `from`, so that a line that begins at `from` counts.
  for (std::int64_t at = from - 1;;) {
    ssize_t got;
    do {
      got = pread(fd, block.data(), block.size(), static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw ReadError(name, errno);
    const std::string_view text(block.data(), static_cast<std::size_t>(got));
    const std::size_t found = text.find(kFrom);
    if (found != std::string_view::npos) return at + static_cast<std::int64_t>(found) + 1;
    if (text.size() < block.size()) return -1;
    at += static_cast<std::int64_t>(text.size() - (kFrom.size() - 1));
  }
}

long FromLines(int fd, std::int64_t from, std::int64_t to, const std::string& name) {
  constexpr std::string_view kFrom = "\nFrom ";
  constexpr auto kSpan = static_cast<std::int64_t>(kFrom.size());
  std::vector<char> block(std::size_t{1} << 20);
  long lines = 0;
  // A line that begins at p shows as the bytes from p - 1 to p + 5: those from `from - 1` (a line
  // break stands in for the byte before the file) to `to + 5` are read.
  for (std::int64_t at = from - 1; at < to;) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(to + kSpan - 1 - at, static_cast<std::int64_t>(block.size())));
    std::size_t got = 0;
    if (at < 0) block[got++] = '\n';
    while (got < want) {
      const ssize_t n = pread(fd, block.data() + got, want - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ReadError(name, errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    const std::string_view text(block.data(), got);
    for (std::size_t found = text.find(kFrom); found != std::string_view::npos;
         found = text.find(kFrom, found + 1)) {
      const std::int64_t line = at + static_cast<std::int64_t>(found) + 1;
      if (line >= from && line < to) ++lines;
    }
    if (got < want || got < kFrom.size()) break;
    at += static_cast<std::int64_t>(got) - (kSpan - 1);
  }
  return lines;
}

std::int64_t NextFromLine(int fd, std::int64_t from, std::int64_t end, const std::string& name) {
  const std::int64_t found = NextFromLine(fd, from, name);
  return end >= 0 && found >= end ? -1 : found;
}

}  // namespace quav::mail::internal
