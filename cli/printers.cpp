#include "cli/printers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/file_save.h"
#include "engine/result_list.h"

namespace quav::cli {
namespace {

using inputs::PartResult;
using inputs::ScanReport;

constexpr const char* kCountCaption = "Numero occorrenze estratte : ";

void PrintItems(const ResultList& list, ResultList::Copies copies, std::string_view lineEnd,
                std::ostream& out) {
  list.WritePieces(
      lineEnd, [&out](std::string_view piece) { return WritePiece(out, piece); }, copies);
  Flush(out);
}

// -o: saves the list, in the chosen format, as the result file.
// -u: each distinct item once, in the plain list and the result file; the formats give each
// distinct item once with its count either way.
ResultList::Copies CopiesOf(const Options& o) {
  return o.unique ? ResultList::Copies::kOnce : ResultList::Copies::kEach;
}

// A folder that could not be flushed after the rename leaves the file saved, perhaps not yet on
// the disk: a warning, and the run's status stays as it is.
void SaveResult(const Options& o, const ResultList& list, Problems& problems) {
  const std::optional<ListFormat> format = o.format();
  try {
    const SaveOutcome saved =
        format
            ? SaveFile(o.output,
                       [&](const ContentWriter& write) { return WriteList(list, *format, write); })
            : list.SaveToFile(o.output, CopiesOf(o));
    if (saved.folderSyncError != 0) {
      problems.Warn(o.output + ": saved, but its folder could not be flushed to the disk: " +
                    std::strerror(saved.folderSyncError));
    }
  } catch (const Error& e) {
    problems.Report(e, o.output);
  }
}

// -H: each item with the input it came from, "PATH:ITEM", sorted by item, then by path; with -u
// each pair once.
void PrintWithFileNames(const Options& o, const ScanReport& scanned, std::ostream& out) {
  struct Entry {
    std::string_view item;  // in its part's list, which stays as it is
    std::uint64_t count;
    std::size_t part;
  };
  std::vector<Entry> entries;
  std::vector<std::string> shown;
  for (std::size_t p = 0; p < scanned.parts.size(); ++p) {
    const PartResult& part = scanned.parts[p];
    shown.push_back(o.null ? part.name : PrintableName(part.name));
    if (part.error) continue;
    part.list.ForEachDistinct([&](std::string_view item, std::uint64_t count) {
      entries.push_back({item, count, p});
    });
  }
  std::ranges::sort(entries, [&](const Entry& a, const Entry& b) {
    if (ListOrderLess(a.item, b.item)) return true;
    if (ListOrderLess(b.item, a.item)) return false;
    return scanned.parts[a.part].name < scanned.parts[b.part].name;
  });
  const char separator = o.null ? '\0' : ':';
  const Entry* last = nullptr;
  for (const Entry& entry : entries) {
    // A file named twice is two parts of one name: -u prints the pair once all the same.
    const bool again = last != nullptr && last->item == entry.item &&
                       scanned.parts[last->part].name == scanned.parts[entry.part].name;
    last = &entry;
    if (o.unique && again) continue;
    for (std::uint64_t n = o.unique ? 1 : entry.count; n > 0; --n) {
      out << shown[entry.part] << separator << entry.item << '\n';
    }
  }
  Flush(out);
}

// Standard output: the count with -c, otherwise the list unless it went to a result file.
void PrintResult(const Options& o, const ScanReport& scanned, std::size_t distinct,
                 std::ostream& out) {
  const ResultList& list = scanned.list;
  const std::int64_t total = scanned.total;
  const std::optional<ListFormat> format = o.format();
  if (o.withFilename) {
    PrintWithFileNames(o, scanned, out);
  } else if (o.filesWithMatches) {
    for (const PartResult& part : scanned.parts) {
      if (part.error || part.items == 0) continue;
      out << (o.null ? part.name : PrintableName(part.name)) << (o.null ? '\0' : '\n');
    }
    Flush(out);
  } else if (o.count) {
    if (o.unique) {
      out << total << " occorrenze, " << distinct << " distinte\n";
    } else {
      out << total << '\n';
    }
    Flush(out);
  } else if (o.output.empty() && format) {
    WriteList(list, *format, [&out](std::string_view piece) { return WritePiece(out, piece); });
    Flush(out);
  } else if (o.output.empty()) {
    PrintItems(list, CopiesOf(o), o.resultOnStandardOutput ? "\r\n" : "\n", out);
  }
}

}  // namespace

std::string PrintableName(std::string name) {
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return name;
}

std::string CommandLineText(const Error& e, const std::string& resultFile) {
  constexpr int kLockedByOther = 32;
  const std::string message = e.what();
  const int err = e.systemError();
  switch (e.kind()) {
    case ErrorKind::kInOut: {
      if (err == 0 && e.code() != kLockedByOther) break;
      const std::string table = InOutError(e.code()).what();
      const std::string reason =
          e.code() == kLockedByOther ? "locked for writing by another program" : std::strerror(err);
      if (message == table) return reason;
      if (message.ends_with(": " + table)) {
        return message.substr(0, message.size() - table.size()) + reason;
      }
      break;
    }
    case ErrorKind::kCreateFile: {
      constexpr std::string_view kCannotCreate = "Cannot create file ";
      if (err == 0 || !message.starts_with(kCannotCreate)) break;
      return message.substr(kCannotCreate.size()) + ": cannot create: " + std::strerror(err);
    }
    case ErrorKind::kWrite:
      if (err == 0 || resultFile.empty()) break;
      return resultFile + ": write error: " + std::strerror(err);
  }
  return e.DisplayText();
}

void Emit(const Options& o, ScanReport& scanned, const Descriptors& fds, ProgressLine* progress,
          std::ostream& out, Problems& problems) {
  const auto step = [progress](std::string_view what) {
    if (progress != nullptr) progress->Step(what);
  };
  const auto pause = [progress] {
    if (progress != nullptr) progress->Pause();
  };
  ResultList& list = scanned.list;
  std::size_t distinct = 0;
  if (!list.empty()) {
    // A count of the distinct items needs no order, and a list that looked its items up knows
    // it without a sort.
    const bool counting = CountsOnly(o);
    step(counting ? "counting" : "sorting");
    if (!counting) list.Sort();
    distinct = list.distinctCount();
    pause();
  }
  if (!o.output.empty()) {
    // The result file is all or nothing: after any trouble it stays as it was, so that a list
    // missing the inputs that could not be read never passes for the whole one (a script that
    // merges shards would sum it silently). Standard output still gets what was found, as
    // grep's does.
    if (problems.outputIsInput()) {
      problems.Say(o.output + ": not written, as it is also an input");
    } else if (problems.any()) {
      problems.Say(o.output + ": not written, as not every input could be read");
    } else {
      step("saving");
      SaveResult(o, list, problems);
      pause();
    }
  }
  if (!fds.outputIsTerminal) step("writing");
  PrintResult(o, scanned, distinct, out);
  pause();
}

void Summarize(const Options& o, const ScanReport& scanned, bool errorIsTerminal,
               std::ostream& err) {
  if (o.quiet) return;
  if (o.filesWithCounts) {
    for (const PartResult& part : scanned.parts) {
      if (part.error) continue;
      err << (o.null ? part.name : PrintableName(part.name)) << (o.null ? '\0' : '\t') << part.items
          << '\t' << part.distinct << '\n';
    }
  }
  // The count line is for the one watching: a script's `2>log` holds messages only.
  if (!o.count && errorIsTerminal) err << kCountCaption << scanned.total << '\n';
}

}  // namespace quav::cli
