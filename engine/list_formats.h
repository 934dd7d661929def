// The list as counts, CSV or JSON lines: quav-scan's --counts, --csv and --json, and the
// window's CSV file.
#pragma once

#include <string_view>

#include "engine/file_save.h"
#include "engine/result_list.h"

namespace quav {

enum class ListFormat {
  kCounts,  // "COUNT<TAB>ITEM" for each distinct item
  kCsv,     // a header "item,count", then one RFC 4180 record "ITEM,COUNT" per distinct item
  kJson,    // one JSON object per distinct item: {"item": "ITEM", "count": COUNT}
};

// Hands the list in `format` to `write`: one line per distinct item, in list order, each ended by
// LF (CSV included, so that every format reads the same on standard output and in a file), in
// pieces of about a megabyte; stops once `write` returns false and returns whether every piece was
// taken. An empty list gives nothing, or the header alone for CSV.
//
// Items hold only the bytes 0x20 to 0x7A, so the only characters that need care are these:
//   CSV   an item with a comma, a quote or a space at either end is quoted, with its quotes
//         doubled ("a,b" gives "\"a,b\""). An item that a spreadsheet would take for a formula
//         (it begins with '=', '+', '-' or '@') is written with a leading apostrophe, inside
//         quotes ("=1+1" gives "\"'=1+1\""), so that opening the file never runs what a
//         harvested text put there.
//   JSON  quote and backslash are escaped ("a\"b\\c" gives "a\\\"b\\\\c"); any byte below 0x20
//         would be written \u00XX.
// Example: "b@x.com" twice and "a@x.com" once give, in kCounts, "1\ta@x.com\n2\tb@x.com\n".
bool WriteList(const ResultList& list, ListFormat format, const ContentWriter& write);

}  // namespace quav
