/*
 * Checks WriteList, which renders a ResultList as tab-separated counts, CSV with a header, or one
 * JSON object per line. It passes the text in pieces to a sink that returns false to stop. Written
 * joins the pieces into one string and expects success. ListOf builds a list by adding each item
 * once, so repeated items raise the counts. The tests cover ordering and counting, an empty list,
 * quoting and escaping, and splitting a large output.
 */
#include "cli/formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quav::cli {
namespace {

std::string Written(const ResultList& list, ListFormat format) {
  std::string text;
  const bool ok = WriteList(list, format, [&](std::string_view piece) {
    text.append(piece);
    // Returning true asks WriteList to keep going.
    return true;
  });
  EXPECT_TRUE(ok);
  return text;
}

ResultList ListOf(const std::vector<std::string>& items) {
  ResultList list;
  for (const std::string& item : items) list.Add(item);
  return list;
}

TEST(WriteList, GivesEachDistinctItemOnceWithItsCountInListOrder) {
  // Items are added as b, A, b, a, b, but the output lists A, a, b. So rows do not follow
  // insertion order, uppercase comes before lowercase, case is kept distinct, and b is counted 3.
  const ResultList list = ListOf({"b@x.com", "A@x.com", "b@x.com", "a@x.com", "b@x.com"});
  struct Row {
    const char* name;
    ListFormat format;
    std::string expected;
  };
  const Row rows[] = {
      {"counts", ListFormat::kCounts, "1\tA@x.com\n1\ta@x.com\n3\tb@x.com\n"},
      {"csv", ListFormat::kCsv, "item,count\nA@x.com,1\na@x.com,1\nb@x.com,3\n"},
      {"json", ListFormat::kJson,
       "{\"item\": \"A@x.com\", \"count\": 1}\n{\"item\": \"a@x.com\", \"count\": 1}\n"
       "{\"item\": \"b@x.com\", \"count\": 3}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Written(list, row.format), row.expected);
  }
}

TEST(WriteList, AnEmptyListGivesNothingButTheCsvHeader) {
  const ResultList empty;
  // Counts and JSON write nothing for an empty list, while CSV still writes its header.
  EXPECT_EQ(Written(empty, ListFormat::kCounts), "");
  EXPECT_EQ(Written(empty, ListFormat::kCsv), "item,count\n");
  EXPECT_EQ(Written(empty, ListFormat::kJson), "");
}

TEST(WriteList, QuotesAndEscapesWhatEachFormatRequires) {
  struct Row {
    const char* item;
    const char* csv;
    const char* json;
  };
  const Row rows[] = {
      {"plain@x.com", "plain@x.com,1\n", "{\"item\": \"plain@x.com\", \"count\": 1}\n"},
      {"a,b@x.com", "\"a,b@x.com\",1\n", "{\"item\": \"a,b@x.com\", \"count\": 1}\n"},
      {"a;b@x.com", "\"a;b@x.com\",1\n", "{\"item\": \"a;b@x.com\", \"count\": 1}\n"},
      {"\"q\"@x.com", "\"\"\"q\"\"@x.com\",1\n", "{\"item\": \"\\\"q\\\"@x.com\", \"count\": 1}\n"},
      {"a\\b@x.com", "a\\b@x.com,1\n", "{\"item\": \"a\\\\b@x.com\", \"count\": 1}\n"},
      {" lead@x.com", "\" lead@x.com\",1\n", "{\"item\": \" lead@x.com\", \"count\": 1}\n"},
      // A spreadsheet would run these as formulas.
      {"=1+1@x.com", "\"'=1+1@x.com\",1\n", "{\"item\": \"=1+1@x.com\", \"count\": 1}\n"},
      {"+x@x.com", "\"'+x@x.com\",1\n", "{\"item\": \"+x@x.com\", \"count\": 1}\n"},
      {"-x@x.com", "\"'-x@x.com\",1\n", "{\"item\": \"-x@x.com\", \"count\": 1}\n"},
      {"@x\"y.com", "\"'@x\"\"y.com\",1\n", "{\"item\": \"@x\\\"y.com\", \"count\": 1}\n"},
      {"a=b@x.com", "a=b@x.com,1\n", "{\"item\": \"a=b@x.com\", \"count\": 1}\n"},
      // Never in a scanned list, but the writer stays valid JSON for any bytes below 0x20.
      {"t\tb\x01\x1F", "t\tb\x01\x1F,1\n",
       "{\"item\": \"t\\u0009b\\u0001\\u001f\", \"count\": 1}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    const ResultList list = ListOf({row.item});
    // Every CSV expectation is the header followed by the one data row.
    EXPECT_EQ(Written(list, ListFormat::kCsv), std::string("item,count\n") + row.csv);
    EXPECT_EQ(Written(list, ListFormat::kJson), row.json);
  }
}

TEST(WriteList, HandsOutLargeListsInPiecesAndStopsAtTheFirstFailedWrite) {
  ResultList list;
  // 200000 items make the output large enough to need more than one piece.
  for (int i = 0; i < 200000; ++i) list.Add("user" + std::to_string(i) + "@example.com");
  std::vector<std::size_t> pieces;
  std::string text;
  EXPECT_TRUE(WriteList(list, ListFormat::kCounts, [&](std::string_view piece) {
    pieces.push_back(piece.size());
    text.append(piece);
    return true;
  }));
  ASSERT_GE(pieces.size(), 2u);
  // The first piece may be at most 1048576 + 256 = 1048832 bytes.
  EXPECT_LE(pieces.front(), (std::size_t{1} << 20) + 256);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200000);
  EXPECT_EQ(text.substr(0, 20), "1\tuser0@example.com\n");

  int calls = 0;
  // The sink fails on its first call, so WriteList must return false and make no further calls.
  EXPECT_FALSE(WriteList(list, ListFormat::kJson, [&](std::string_view) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quav::cli
