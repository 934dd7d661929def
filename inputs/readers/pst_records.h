// The records through which the reader of Outlook data files (pst.cpp) is told what libpst
// finds, by the process that reads the file with libpst (pst_walk.cpp). Internal to the readers.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace quav::inputs::pst {

// What a message gives, kept as text until it is read.
struct Piece {
  enum Kind : char {
    kText = 'T',  // as it is
    kHtml = 'H',  // HTML, read as its text
    kMail = 'A',  // a message in Internet form (transport headers, an attached .eml): read as mail
  };
  Kind kind;
  std::string bytes;
};

// The records the child writes, each a tag, a length of 8 bytes and that many bytes; the pieces
// of a message are records of their kinds' tags.
constexpr char kMessage = 'M';    // a message begins: where it ends (8 bytes), whether damaged
constexpr char kWarning = 'W';    // something wrong that did not keep the message from being read
constexpr char kDamaged = 'D';    // the file is damaged: why
constexpr char kEncrypted = 'X';  // the file is encrypted with a key
constexpr char kEnd = 'Z';        // every message was given

// Writes the records of the child: false once the parent is gone.
class Channel {
 public:
  explicit Channel(int fd) : fd_(fd) {}
  bool Put(char tag, std::string_view bytes) {
    std::string record(1, tag);
    const std::uint64_t size = bytes.size();
    record.append(reinterpret_cast<const char*>(&size), sizeof size);
    record.append(bytes);
    for (std::size_t done = 0; done < record.size();) {
      const ssize_t put = write(fd_, record.data() + done, record.size() - done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += static_cast<std::size_t>(put);
    }
    return true;
  }

 private:
  int fd_;
};

// Walks the folders of the Outlook data file at `path` (`size` bytes, named `name` in what it
// writes) with libpst and writes what it finds to `out`, message by message, then kEnd. Errors
// of the file are records too.
void WalkFile(const std::string& name, std::uint64_t size, Channel& out, const std::string& path);

}  // namespace quav::inputs::pst
