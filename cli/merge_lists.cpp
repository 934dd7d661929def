#include "cli/merge_lists.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>

#include "engine/error.h"
#include "inputs/named_error.h"

namespace quav::cli {

using inputs::Named;
namespace {

Error ReadError(const std::string& name, int err) {
  return Named(name, SystemInOutError(err));
}

// An error of the list itself, which the system did not see.
Error ListError(const std::string& name, const std::string& what) {
  return Error(ErrorKind::kInOut, CodeForSystemError(EINVAL), name + ": " + what);
}

bool IsItem(std::string_view item) {
  for (const char c : item) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7A) return false;
  }
  return true;
}

// The count before the TAB of a --counts line; 0 when `digits` is not a decimal number from 1 up
// to what the list can add up.
std::uint64_t CountOf(std::string_view digits) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max();
  if (digits.empty()) return 0;
  std::uint64_t count = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (count > (kMost - digit) / 10) return 0;
    count = count * 10 + digit;
  }
  return count;
}

// Adds the items of one line to `list`; false when the line is of no kind a run writes.
bool AddLine(std::string_view line, ResultList& list, std::int64_t& items) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // An item is never empty: a blank line holds none.
  if (line.empty()) return true;
  std::uint64_t count = 1;
  if (const std::size_t tab = line.find('\t'); tab != std::string_view::npos) {
    count = CountOf(line.substr(0, tab));
    line.remove_prefix(tab + 1);
    if (count == 0 || line.empty()) return false;
  }
  if (!IsItem(line)) return false;
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - items)) {
    return false;
  }
  list.AddCopies(line, count);
  items += static_cast<std::int64_t>(count);
  return true;
}

// The list read from `fd`, whole, or the error that says why it could not be.
ResultList ReadList(int fd, const std::string& name, std::int64_t& items) {
  ResultList list;
  items = 0;
  std::string pending;
  std::size_t lineNumber = 0;
  const auto refuse = [&] {
    return ListError(name, "line " + std::to_string(lineNumber) +
                               ": not an item, nor a count, a TAB and an item");
  };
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
      ++lineNumber;
      bool added = false;
      if (pending.empty()) {
        added = AddLine(data.substr(0, end), list, items);
      } else {
        pending.append(data.substr(0, end));
        added = AddLine(pending, list, items);
        pending.clear();
      }
      if (!added) throw refuse();
      data.remove_prefix(end + 1);
    }
    pending.append(data);
  }
  if (!pending.empty()) {
    ++lineNumber;
    if (!AddLine(pending, list, items)) throw refuse();
  }
  return list;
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
      std::int64_t items = 0;
      ResultList list;
      try {
        list = ReadList(fd, part.name, items);
      } catch (...) {
        if (!standardInput) close(fd);
        throw;
      }
      if (!standardInput) close(fd);
      if (items > std::numeric_limits<std::int64_t>::max() - report.total) {
        throw ListError(part.name, "more items than can be counted");
      }
      part.items = items;
      if (distinctPerPart) part.distinct = list.distinctCount();
      report.list.Merge(std::move(list));
      report.total += items;
    } catch (const Error& e) {
      part.error = std::make_exception_ptr(e);
    }
    report.parts.push_back(std::move(part));
  }
  return report;
}

}  // namespace quav::cli
