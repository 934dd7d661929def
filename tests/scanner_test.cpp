/*
 * Checks how ScanOccurrences cuts items from text around each place of a search word, using
 * terminator keys that ExtKeys splits from the settings. ScanAll runs the two end to end and
 * collects every item the callback receives, along with the returned count. With builds settings
 * in member order: word, start character, MaxBack, terminators, MaxAhead. The table rows trace
 * window bounds, key order, the start of the text and where the next search resumes. The last test
 * shows that only the given number of keys is used.
 */
#include "engine/scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quav {
namespace {

using ::testing::ElementsAreArray;

std::vector<std::string> ScanAll(const std::string& text, const TScanSettings& settings,
                                 std::int64_t* count = nullptr) {
  // The row's Terminators field decides the keys, split the same way the engine's own callers
  // split them.
  KeyArray keys;
  const int keyCount = ExtKeys(settings.Terminators, keys).count;
  std::vector<std::string> items;
  // The returned count must equal the number of callback calls, and the table test checks both.
  const std::int64_t n = ScanOccurrences(text, settings, keys, keyCount,
                                         [&](std::string_view item) { items.emplace_back(item); });
  if (count != nullptr) *count = n;
  return items;
}

// Aggregate initialisation follows the member order of TScanSettings, so the parameters must keep
// that order.
TScanSettings With(std::string word, std::string start, int back, std::string terminators,
                   int ahead) {
  return TScanSettings{std::move(word), std::move(start), back, std::move(terminators), ahead};
}

TEST(ScanOccurrences, CutsItemsByTheRules) {
  const TScanSettings defaults;
  const struct {
    const char* name;
    std::string text;
    TScanSettings settings;
    std::vector<std::string> items;
  } rows[] = {
      {"worked example",
       " scrivi a mario@example.org oppure a info@example.com grazie",
       defaults,
       {"mario@example.org", "info@example.com"}},
      {"earliest terminator in the list wins",
       " scrivi a mario@example.org o y.example.com",
       defaults,
       {"mario@example.org o y.example.com"}},
      {"no terminator in the window skips the match",
       " a x@nothing-here-at-all-for-thirty b@c.it",
       defaults,
       {"b@c.it"}},
      {"terminator must end inside the window",
       " a@" + std::string(26, 'x') + ".com",
       defaults,
       {}},
      {"terminator ending on the window's last character",
       " a@" + std::string(25, 'x') + ".com",
       defaults,
       {"a@" + std::string(25, 'x') + ".com"}},
      {"case-sensitive terminators", " A@EXAMPLE.COM ", defaults, {}},
      {"duplicates kept", " a@b.com a@b.com", defaults, {"a@b.com", "a@b.com"}},
      {"empty search word", " a@b.com", With("", " ", 40, ".com", 30), {}},
      {"empty terminator text", " a@b.com", With("@", " ", 40, "", 30), {}},
      {"empty terminators never match", " a@b.com", With("@", " ", 40, ";;.com", 30), {"a@b.com"}},
      {"start character kept when not a space",
       " scrivi a <mario@example.org> ora",
       With("@", "<", 40, ".com;.net;.it;.org", 30),
       {"<mario@example.org"}},
      {"window starts at the match",
       " write mailto:mario@example.org now",
       With("mailto:", " ", 40, "@", 30),
       {"mailto:mario@"}},
      {"space inside a search word", " x y@a.com", With("y@", " ", 40, ".com", 30), {"y@a.com"}},
      {"window too short for word and terminator", " a@b.com", With("@", " ", 40, ".com", 4), {}},
      {"window exactly word and terminator", " a@.com", With("@", " ", 40, ".com", 5), {"a@.com"}},
      {"start beyond MaxBack", " abcdef@x.com", With("@", " ", 5, ".com", 30), {}},
      {"start exactly MaxBack back",
       " abcde@x.com",
       With("@", " ", 6, ".com", 30),
       {"abcde@x.com"}},
      {"MaxBack below 1 examines nothing", " a@x.com", With("@", " ", 0, ".com", 30), {}},
      {"MaxAhead below 1 has an empty window", " a@x.com", With("@", " ", 40, "@", -5), {}},
      {"empty start character is never found", " a@x.com", With("@", "", 40, ".com", 30), {}},
      {"huge limits",
       " a@x.com b@y.net",
       With("@", " ", std::numeric_limits<std::int32_t>::max(), ".net;.com",
            std::numeric_limits<std::int32_t>::max()),
       {"a@x.com b@y.net"}},
      {"next search begins at the terminator's last character",
       " a@b.com@c.com",
       With("@", " ", 40, ".com", 30),
       {"a@b.com"}},
      {"next search begins after a kept start character",
       "<a@b.com<c@d.com",
       With("@", "<", 40, ".com", 30),
       {"<a@b.com", "<c@d.com"}},
      // The start of the text stands for a missing space only before the very first match.
      {"address at the very start", "mario@example.org ciao", defaults, {"mario@example.org"}},
      {"joined lines before the first match",
       "Scrivere:mario@example.org",
       defaults,
       {"Scrivere:mario@example.org"}},
      {"match at the first character", "@x.com a@b.com", defaults, {"@x.com", "a@b.com"}},
      {"search word at the first character",
       "http://x.com and http://y.com",
       With("http", " ", 40, ".com", 30),
       {"http://x.com", "http://y.com"}},
      {"not at the first character with MaxBack below 1",
       "@x.com",
       With("@", " ", 0, ".com", 30),
       {}},
      {"only before the first match", "x@y.qzz@b.com", With("@", " ", 40, ".com", 7), {}},
      {"not when the look back stops short", "abcdef@x.com", With("@", " ", 5, ".com", 30), {}},
      {"not for another start character", "mario@example.org", With("@", "<", 40, ".org", 30), {}},
      {"tail never looked before", " a@b.it@c.it", With("@", " ", 40, ".it", 30), {"a@b.it"}},
      // All-space cuts trim to nothing; each pass still moves on, so the scan ends.
      {"empty items do not stall", "a  x", With(" x", " ", 40, " ", 30), {"", ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starting at -1 means a count that ScanAll never wrote cannot pass as zero items.
    std::int64_t count = -1;
    EXPECT_THAT(ScanAll(row.text, row.settings, &count), ElementsAreArray(row.items));
    EXPECT_EQ(count, static_cast<std::int64_t>(row.items.size()));
  }
}

// The keys are ".net" then ".com", and a count of 1 leaves only ".net" active, so the first
// address, which ends in ".com", is skipped. The 30 spaces keep the later ".net" outside the first
// match's window.
TEST(ScanOccurrences, UsesOnlyTheGivenNumberOfKeys) {
  KeyArray keys;
  ExtKeys(".net;.com", keys);
  std::vector<std::string> items;
  const TScanSettings settings;
  ScanOccurrences(" a@b.com" + std::string(30, ' ') + "c@d.net", settings, keys, 1,
                  [&](std::string_view item) { items.emplace_back(item); });
  EXPECT_THAT(items, ElementsAreArray({"c@d.net"}));
}

}  // namespace
}  // namespace quav
