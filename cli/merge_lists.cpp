#include "cli/merge_lists.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>

#include "engine/error.h"
#include "engine/result_list.h"
#include "engine/utf8.h"
#include "inputs/named_error.h"

namespace quav::cli {

using inputs::Named;
namespace {

Error ReadError(const std::string& name, int err) {
  return Named(name, SystemInOutError(err));
}

// Valid UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF) with no control character:
// what an item of either rule set is made of.
bool IsItemText(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7F) return false;
      ++p;
      continue;
    }
    const int length = Utf8Length(p, static_cast<std::size_t>(end - p));
    if (length <= 0) return false;
    p += length;
  }
  return true;
}

// The count before the TAB of a counts line, as the writer gives it: decimal from 1, no leading
// 0, at most what a list can add up; 0 when it is not such a number.
std::uint64_t CountOf(std::string_view digits) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max();
  if (digits.empty() || digits[0] == '0') return 0;
  std::uint64_t count = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (count > (kMost - digit) / 10) return 0;
    count = count * 10 + digit;
  }
  return count;
}

// One list read line by line; the first line says which kind it is.
class ListReader {
 public:
  explicit ListReader(const std::string& name) : name_(name) {}

  // Takes the line that ended with LF (the LF left out); throws the error that names it.
  void Line(std::string_view line) {
    ++number_;
    if (kind_ == Kind::kUnknown) kind_ = KindOf(line);
    if (kind_ == Kind::kCounts) {
      CountsLine(line);
    } else {
      PlainLine(line);
    }
  }
  // The end of the list, with the bytes after its last LF.
  void End(std::string_view rest) {
    if (rest.empty()) return;
    ++number_;
    throw Refused("the last line has no line end: the list was cut short");
  }

  ResultList& list() { return list_; }
  std::int64_t items() const { return items_; }

 private:
  enum class Kind { kUnknown, kCounts, kPlainLf, kPlainCrLf };

  Kind KindOf(std::string_view line) const {
    if (line == "item,count" || line == "item,count\r") {
      throw Refused("--csv output: --merge reads --counts output or a plain list");
    }
    if (line.starts_with("{\"item\": ")) {
      throw Refused("--json output: --merge reads --counts output or a plain list");
    }
    if (line.find('\t') != std::string_view::npos) return Kind::kCounts;
    return line.ends_with('\r') ? Kind::kPlainCrLf : Kind::kPlainLf;
  }

  void CountsLine(std::string_view line) {
    const std::size_t tab = line.find('\t');
    const std::uint64_t count = tab == std::string_view::npos ? 0 : CountOf(line.substr(0, tab));
    if (count == 0) {
      throw Refused(
          "a counts line (the first line held a TAB) is COUNT<TAB>ITEM, COUNT a number from 1");
    }
    Item(line.substr(tab + 1), count, true);
  }

  void PlainLine(std::string_view line) {
    if (kind_ == Kind::kPlainCrLf) {
      if (!line.ends_with('\r')) throw Refused("a line ends with LF where the others end CR LF");
      line.remove_suffix(1);
    }
    if (line.find('\t') != std::string_view::npos) {
      throw Refused("a TAB in a plain list, whose first line held none");
    }
    Item(line, 1, false);
  }

  void Item(std::string_view item, std::uint64_t count, bool distinct) {
    if (item.empty()) throw Refused("an empty item: no run writes a blank line");
    if (!IsItemText(item)) {
      throw Refused("not an item: a control character, or bytes that are not UTF-8");
    }
    if (number_ > 1) {
      const bool inOrder =
          distinct ? ListOrderLess(previous_, item) : !ListOrderLess(item, previous_);
      if (!inOrder) {
        throw Refused(distinct ? "out of order, or twice: a counts list is sorted, each item once"
                               : "out of order: a plain list is sorted");
      }
    }
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - items_)) {
      throw Refused("more items than can be counted");
    }
    list_.AddCopies(item, count);
    items_ += static_cast<std::int64_t>(count);
    previous_.assign(item);
  }

  // An error of the list itself, which the system did not see, at the line being read.
  Error Refused(const std::string& what) const {
    return Error(ErrorKind::kInOut, CodeForSystemError(EINVAL),
                 name_ + ":" + std::to_string(number_) + ": " + what);
  }

  const std::string& name_;
  Kind kind_ = Kind::kUnknown;
  std::size_t number_ = 0;
  std::string previous_;
  ResultList list_;
  std::int64_t items_ = 0;
};

// The list read from `fd`, whole, or the error that says why it cannot be taken.
ListReader ReadList(int fd, const std::string& name) {
  ListReader reader(name);
  std::string pending;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ReadError(name, errno);
    }
    if (got == 0) break;
    std::string_view data(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = data.find('\n')) != std::string_view::npos;) {
      if (pending.empty()) {
        reader.Line(data.substr(0, end));
      } else {
        pending.append(data.substr(0, end));
        reader.Line(pending);
        pending.clear();
      }
      data.remove_prefix(end + 1);
    }
    pending.append(data);
  }
  reader.End(pending);
  return reader;
}

}  // namespace

ScanReport MergeLists(const std::vector<std::string>& names, int inputFd, bool distinctPerPart) {
  ScanReport report;
  for (const std::string& name : names) {
    const bool standardInput = name == "-";
    PartResult part{standardInput ? "(standard input)" : name, 0, 0, nullptr};
    try {
      int fd = inputFd;
      if (!standardInput) {
        fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw ReadError(name, errno);
      }
      struct Closer {
        int fd;
        bool owned;
        ~Closer() {
          if (owned) close(fd);
        }
      } closer{fd, !standardInput};
      ListReader read = ReadList(fd, part.name);
      if (read.items() > std::numeric_limits<std::int64_t>::max() - report.total) {
        throw Error(ErrorKind::kInOut, CodeForSystemError(EINVAL),
                    part.name + ": more items than can be counted");
      }
      part.items = read.items();
      if (distinctPerPart) part.distinct = read.list().distinctCount();
      report.list.Merge(std::move(read.list()));
      report.total += part.items;
    } catch (const Error& e) {
      part.error = std::make_exception_ptr(e);
    }
    report.parts.push_back(std::move(part));
  }
  return report;
}

}  // namespace quav::cli
