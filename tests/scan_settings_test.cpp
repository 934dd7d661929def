/*
 * Tests two parsers: ExtKeys, which splits semicolon-separated text into a caller's KeyArray, and
 * ParseWholeNumber, which reads signed 32-bit decimals. ExtKeys returns a count of the filled
 * entries and a truncated flag. Used cuts the array down to that count, so each row compares only
 * the entries the call wrote. Both tests are tables that name each row with SCOPED_TRACE.
 */
#include "engine/scan_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace quav {
namespace {

using ::testing::ElementsAreArray;

// Entries past count may still hold strings from an earlier call, so only the first count are
// compared.
std::vector<std::string> Used(const KeyArray& keys, int count) {
  return {keys.begin(), keys.begin() + count};
}

TEST(ExtKeys, SplitsAtEverySemicolon) {
  // At most ten entries are kept, and truncated is set only when more follow. A single trailing
  // separator after the tenth entry adds nothing, but ";;" adds an empty eleventh entry, which
  // still sets the flag.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> keys;
    bool truncated;
  } rows[] = {
      {"defaults", ".com;.net;.it;.org", {".com", ".net", ".it", ".org"}, false},
      {"empty", "", {}, false},
      {"empty entries kept", ";.com;;", {"", ".com", ""}, false},
      {"trailing separator adds nothing", ".com;", {".com"}, false},
      {"separator alone", ";", {""}, false},
      {"no trimming", ".com; .net", {".com", " .net"}, false},
      {"full capacity",
       "a;b;c;d;e;f;g;h;i;j",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       false},
      {"capacity and a trailing separator",
       "a;b;c;d;e;f;g;h;i;j;",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       false},
      {"eleventh ignored",
       "a;b;c;d;e;f;g;h;i;j;k;l",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       true},
      {"eleventh empty still counts",
       "a;b;c;d;e;f;g;h;i;j;;",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"},
       true},
      {"long entry whole", std::string(5000, 'x') + ";y", {std::string(5000, 'x'), "y"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KeyArray keys;
    const ExtKeysResult result = ExtKeys(row.text, keys);
    EXPECT_THAT(Used(keys, result.count), ElementsAreArray(row.keys));
    EXPECT_EQ(result.truncated, row.truncated);
  }
}

// An empty text returns count 0 without clearing the array, so callers must go by the count, never
// by the contents.
TEST(ExtKeys, EmptyTextLeavesEarlierEntriesAlone) {
  KeyArray keys;
  ExtKeys("a;b", keys);
  EXPECT_EQ(ExtKeys("", keys).count, 0);
  EXPECT_EQ(keys[0], "a");
  EXPECT_EQ(keys[1], "b");
}

// Only an optional single sign and decimal digits within int32 range are taken. Spaces, hex,
// fractions, doubled signs and 2147483648 give nullopt.
TEST(ParseWholeNumber, TakesSignedDecimalsIn32Bits) {
  const struct {
    const char* text;
    std::optional<std::int32_t> value;
  } rows[] = {{"42", 42},
              {"-5", -5},
              {"+7", 7},
              {"0", 0},
              {"2147483647", 2147483647},
              {"-2147483648", INT32_MIN},
              {"2147483648", std::nullopt},
              {"", std::nullopt},
              {"+", std::nullopt},
              {"-", std::nullopt},
              {"1.5", std::nullopt},
              {"0x10", std::nullopt},
              {"+-3", std::nullopt},
              {"--3", std::nullopt},
              {" 4", std::nullopt},
              {"4 ", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ParseWholeNumber(row.text), row.value);
  }
}

}  // namespace
}  // namespace quav
