#include "engine/stream_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/internal/encoded_input.h"
#include "engine/internal/pass_chain.h"
#include "engine/internal/rule_set.h"
#include "engine/internal/scan_progress.h"
#include "engine/internal/text_feeds.h"
#include "engine/platform/cores.h"
#include "engine/platform/input_file.h"
#include "engine/platform/unique_fd.h"

namespace quav {
namespace {

using detail::DescriptorFeed;
using detail::kToTheEnd;
using detail::Progress;
using detail::RuleSet;
using detail::SourceFeed;
using detail::Stopped;
using detail::StretchFeed;
using detail::TextFeed;

// Hands the items of a finished scan to the caller's list.
void HandOver(ResultList& found, ResultList& list) {
  list.Merge(std::move(found));
}

// The feed as the rule set reads it.
TextFeed& For(const RuleSet& rules, TextFeed& feed) {
  if (rules.ReadsRawBytes()) feed.ReadRaw();
  return feed;
}

// The stretches of one file share a budget for their pieces, so that a machine with many cores
// holds no more of the text at once than one with four: up to four stretches read whole pieces of
// 1 MiB, eight read 512 KiB each, and so on down to 64 KiB (smaller pieces than that cost more
// calls than they save memory). Measured on eight cores over a gigabyte, 512 KiB pieces with their
// smaller windows took the same time as 1 MiB ones, and the peak memory fell from 72 to 43 MiB.
std::size_t StretchPiece(std::size_t piece, std::size_t parts) {
  constexpr std::size_t kBudget = std::size_t{4} << 20;
  constexpr std::size_t kLeast = std::size_t{64} << 10;
  return std::min(piece, std::max(kLeast, kBudget / std::max<std::size_t>(parts, 1)));
}

ScanOutcome ScanRegular(int fd, std::uint64_t begin, std::uint64_t end, const RuleSet& rules,
                        ResultList& list, const StreamOptions& options, Progress& progress) {
  if (end != kToTheEnd) progress.AddTotal(end - begin);
  // No larger pieces than the file: a small file then takes a small buffer, not one that the
  // kernel backs with huge pages and must clear whole.
  const std::size_t piece = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(end - begin, 1, std::max<std::size_t>(options.pieceSize, 1)));
  ResultList found = list.EmptyLike();
  std::int64_t count = 0;
  try {
    // Each stretch holds about eight of its pieces (the text it keeps and the map's window),
    // counted at their largest, as fewer stretches read larger pieces.
    const std::size_t parts = detail::ThreadsWithinAddressLimit(
        end == kToTheEnd ? 1 : rules.StretchesFor(end - begin, options.threads),
        8 * piece + (std::size_t{1} << 20));
    bool done = false;
    if (parts > 1) {
      done = rules.ScanStretches({fd, begin, end, parts, StretchPiece(piece, parts), progress},
                                 found, count);
      if (!done) {
        progress.Undo();
        found.Clear();
        count = 0;
      }
    }
    if (!done) {
      const std::vector<std::uint64_t> whole{begin, end};
      StretchFeed feed(fd, whole, 0, true, progress);
      count = rules.ScanFeed(For(rules, feed), piece, found);
    }
  } catch (const Stopped&) {
    return {0, true};
  }
  if (progress.StopRequested()) return {0, true};
  HandOver(found, list);
  ScanOutcome outcome{count, false};
  outcome.shrank = progress.Shrunk();
  return outcome;
}

ScanOutcome ScanFeed(TextFeed& feed, const RuleSet& rules, ResultList& list,
                     const StreamOptions& options, Progress& progress) {
  ResultList found = list.EmptyLike();
  std::int64_t count = 0;
  try {
    count = rules.ScanFeed(For(rules, feed), std::max<std::size_t>(options.pieceSize, 1), found);
  } catch (const Stopped&) {
    return {0, true};
  }
  if (progress.StopRequested()) return {0, true};
  HandOver(found, list);
  return {count, false};
}

// A UTF-16 text, decoded for the rules as TextEncoding says.
ScanOutcome ScanUtf16(ByteSource& raw, const detail::Reading& reading, const RuleSet& rules,
                      ResultList& list, const StreamOptions& options, Progress& progress) {
  detail::Utf16Source text(raw, reading.order,
                           rules.ReadsRawBytes() ? detail::Utf16Decoder::Target::kUtf8
                                                 : detail::Utf16Decoder::Target::kSingleByte);
  SourceFeed feed(text, progress);
  return ScanFeed(feed, rules, list, options, progress);
}

// The text of a source whose head has been read, as `reading` says.
ScanOutcome ScanRead(ByteSource& source, std::string head, const detail::Reading& reading,
                     const RuleSet& rules, ResultList& list, const StreamOptions& options,
                     Progress& progress) {
  detail::HeadThenRest text(std::move(head), reading.skip, source);
  if (reading.utf16) return ScanUtf16(text, reading, rules, list, options, progress);
  SourceFeed feed(text, progress);
  ScanOutcome outcome = ScanFeed(feed, rules, list, options, progress);
  outcome.looksLikeUtf16 = reading.looksLikeUtf16;
  outcome.looksBigEndian = reading.order == detail::Utf16Order::kBigEndian;
  return outcome;
}

ScanOutcome ScanOpen(int fd, const struct stat& st, bool fromHere, const RuleSet& rules,
                     ResultList& list, const StreamOptions& options, Progress& progress) {
  if (rules.FindsNothing()) {
    // Nothing can be found; the input is not read at all, as the whole-text scan would find
    // nothing in it either.
    return {0, progress.StopRequested()};
  }
  if (S_ISREG(st.st_mode)) {
    std::uint64_t begin = 0;
    if (fromHere) {
      const off_t here = lseek(fd, 0, SEEK_CUR);
      if (here > 0) begin = static_cast<std::uint64_t>(here);
    }
    // Files of the kernel's (/proc, many in /sys) say they are empty and are not: those are read
    // to their end.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t end = size == 0 ? kToTheEnd : std::max(begin, size);
    // The first bytes tell how the text is read.
    std::string head(detail::kHeadBytes, '\0');
    head.resize(detail::ReadAt(fd, head.data(), head.size(), begin));
    const detail::Reading reading = detail::ChooseReading(options.encoding, head);
    ScanOutcome outcome;
    if (reading.utf16) {
      detail::DescriptorSource raw(fd, true, begin + reading.skip, progress);
      outcome = ScanUtf16(raw, reading, rules, list, options, progress);
    } else {
      outcome = ScanRegular(fd, begin + reading.skip, end, rules, list, options, progress);
      outcome.looksLikeUtf16 = reading.looksLikeUtf16;
      outcome.looksBigEndian = reading.order == detail::Utf16Order::kBigEndian;
    }
    if (fromHere) lseek(fd, 0, SEEK_END);
    return outcome;
  }
  if (options.encoding == TextEncoding::kBytes) {
    DescriptorFeed feed(fd, progress);
    return ScanFeed(feed, rules, list, options, progress);
  }
  detail::DescriptorSource raw(fd, false, 0, progress);
  std::string head;
  try {
    head = detail::ReadHead(raw);
  } catch (const Stopped&) {
    return {0, true};
  }
  const detail::Reading reading = detail::ChooseReading(options.encoding, head);
  return ScanRead(raw, std::move(head), reading, rules, list, options, progress);
}

}  // namespace

ScanOutcome ScanFile(const std::string& fileName, const ScanRules& rules, ResultList& list,
                     const StreamOptions& options) {
  Progress progress(options);
  struct stat st {};
  const detail::UniqueFd file(detail::OpenInput(fileName, true, st));
  return ScanOpen(file.get(), st, false, rules.set(), list, options, progress);
}

ScanOutcome ScanDescriptor(int fd, const ScanRules& rules, ResultList& list,
                           const StreamOptions& options) {
  Progress progress(options);
  struct stat st {};
  if (fstat(fd, &st) != 0) throw SystemInOutError(errno);
  if (S_ISDIR(st.st_mode)) throw InOutError(5, EISDIR);
  return ScanOpen(fd, st, true, rules.set(), list, options, progress);
}

ScanOutcome ScanSource(ByteSource& source, const ScanRules& rules, ResultList& list,
                       const StreamOptions& options) {
  Progress progress(options);
  if (rules.set().FindsNothing()) return {0, progress.StopRequested()};
  if (options.encoding == TextEncoding::kBytes) {
    SourceFeed feed(source, progress);
    return ScanFeed(feed, rules.set(), list, options, progress);
  }
  std::string head = detail::ReadHead(source);
  const detail::Reading reading = detail::ChooseReading(options.encoding, head);
  return ScanRead(source, std::move(head), reading, rules.set(), list, options, progress);
}

}  // namespace quav
