/*
 * Writes each distinct item of a ResultList as one line in the chosen format. The lines gather in
 * one string, which is handed to the writer each time it reaches a megabyte. The CSV and JSON
 * helpers escape one item at a time.
 */
#include "engine/list_formats.h"

#include <cstdint>
#include <string>

namespace quav {
namespace {

void AppendCsvField(std::string& out, std::string_view item) {
  const bool formula =
      !item.empty() && (item[0] == '=' || item[0] == '+' || item[0] == '-' || item[0] == '@');
  // ";" too: spreadsheets set to a locale whose lists use it (Italian, say) split a cell there.
  const bool quoted = formula || item.find_first_of(",;\"\r\n") != std::string_view::npos ||
                      (!item.empty() && (item.front() == ' ' || item.back() == ' '));
  if (!quoted) {
    out.append(item);
    return;
  }
  out.push_back('"');
  // The apostrophe goes inside the opening quote, so the cell starts with it and holds text rather
  // than a formula.
  if (formula) out.push_back('\'');
  for (const char c : item) {
    // Each quote is doubled, as CSV requires inside a quoted field.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendJsonString(std::string& out, std::string_view item) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : item) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void AppendLine(std::string& out, ListFormat format, std::string_view item, std::uint64_t count) {
  switch (format) {
    case ListFormat::kCounts:
      out.append(std::to_string(count)).push_back('\t');
      out.append(item);
      break;
    case ListFormat::kCsv:
      AppendCsvField(out, item);
      out.push_back(',');
      out.append(std::to_string(count));
      break;
    case ListFormat::kJson:
      out.append("{\"item\": ");
      AppendJsonString(out, item);
      out.append(", \"count\": ").append(std::to_string(count)).push_back('}');
      break;
  }
  out.push_back('\n');
}

}  // namespace

bool WriteList(const ResultList& list, ListFormat format, const ContentWriter& write) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string piece;
  // The extra 256 bytes leave room for the line that pushes the piece past kPiece before it is
  // written.
  piece.reserve(kPiece + 256);
  if (format == ListFormat::kCsv) piece.append("item,count\n");
  bool ok = true;
  list.ForEachDistinct([&](std::string_view item, std::uint64_t count) {
    // Once a write fails, the remaining items are skipped without being formatted.
    if (!ok) return;
    AppendLine(piece, format, item, count);
    if (piece.size() >= kPiece) {
      ok = write(piece);
      piece.clear();
    }
  });
  // The last, shorter piece is written only if it holds something. For an empty CSV list that is
  // the header alone.
  return ok && (piece.empty() || write(piece));
}

}  // namespace quav
