/*
 * Checks Finder and StreamFinder against AllOccurrences, a brute-force search that tries every
 * start position. Finder::FindIn only reports a match that lies wholly inside the given range, so
 * a hit that would run past the end gives npos. Finder::Find searches from a start position to the
 * end of the text. One StreamFinder instance is asked with start positions that never decrease,
 * and each answer must be the first occurrence at or after that position.
 */
#include "engine/internal/finder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quav {
namespace {

using ::testing::ElementsAreArray;

// Every occurrence, overlapping ones included, found by trying each position.
std::vector<std::size_t> AllOccurrences(const std::string& text, const std::string& needle) {
  std::vector<std::size_t> found;
  // An empty needle yields no occurrences. Writing the bound as i + size <= text.size() stops at
  // the last start that fits: a text of 5 and a needle of 3 try positions 0 to 2.
  for (std::size_t i = 0; !needle.empty() && i + needle.size() <= text.size(); ++i) {
    if (text.compare(i, needle.size(), needle) == 0) found.push_back(i);
  }
  return found;
}

TEST(Finder, FindsWithinBounds) {
  const Finder com(".com");
  // The match at 1 starts before position 2, so the answer is 5. With the end at 8, that match
  // would end at 9, so the next line expects npos.
  EXPECT_EQ(com.FindIn("a.com.com", 2, 9), 5u);
  EXPECT_EQ(com.FindIn("a.com.com", 2, 8), Finder::npos);
  EXPECT_EQ(com.FindIn("a.com.com", 1, 5), 1u);
  // An empty needle gives npos, not 0, and starting at the text's end finds nothing.
  EXPECT_EQ(Finder("").Find("abc", 0), Finder::npos);
  EXPECT_EQ(Finder("c").Find("abc", 3), Finder::npos);
  // Long enough for the sixteen-at-a-time path, with the hit at every offset of a block.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string text(60, 'x');
    text.replace(at, 3, "a@b");
    EXPECT_EQ(Finder("a@b").Find(text, 0), at) << at;
    // An end of at+2 cuts off the needle's last byte.
    EXPECT_EQ(Finder("a@b").FindIn(text, 0, at + 2), Finder::npos) << at;
    EXPECT_EQ(Finder("a@b").FindIn(text, 0, at + 3), at) << at;  // ending where the range ends
  }
}

TEST(StreamFinder, GivesEachFirstOccurrenceAsPositionsMoveOn) {
  const struct {
    const char* name;
    std::string text;
    std::string needle;
  } rows[] = {
      {"single byte", "a@b@@c", "@"},         {"overlapping run", std::string(50, 'a'), "aaaa"},
      {"period two", "abababababab", "abab"}, {"border in the middle", "aabaabaaabaabaa", "aabaa"},
      {"no occurrence", "abcabcabc", "abd"},  {"needle longer than text", "ab", "abc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Asking from every position in turn must give the first occurrence at or after it.
    const std::vector<std::size_t> all = AllOccurrences(row.text, row.needle);
    StreamFinder finder(row.needle);
    // The position equal to the text size is also asked, and it must give npos.
    for (std::size_t from = 0; from <= row.text.size(); ++from) {
      // The occurrences are collected in rising order, so lower_bound picks the first one at or
      // after from.
      const auto first = std::lower_bound(all.begin(), all.end(), from);
      EXPECT_EQ(finder.Next(row.text, from), first == all.end() ? StreamFinder::npos : *first)
          << "from " << from;
    }
  }
}

TEST(StreamFinder, AgreesWithEveryPositionOnRandomTexts) {
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    std::string needle;
    const std::size_t length = rng() % 80;
    // Texts of 0 to 79 bytes and needles of 1 to 5 bytes over two letters make overlaps and
    // repeated periods common.
    for (std::size_t i = 0; i < length; ++i) text += "ab"[rng() % 2];
    for (std::size_t i = 0, n = 1 + rng() % 5; i < n; ++i) needle += "ab"[rng() % 2];
    SCOPED_TRACE(text + " / " + needle);
    const std::vector<std::size_t> all = AllOccurrences(text, needle);
    StreamFinder finder(needle);
    std::size_t from = 0;
    while (from <= text.size()) {
      const auto first = std::lower_bound(all.begin(), all.end(), from);
      ASSERT_EQ(finder.Next(text, from), first == all.end() ? StreamFinder::npos : *first);
      // A step of 0 repeats the same query, and steps up to 3 skip positions.
      from += rng() % 4;
    }
  }
}

}  // namespace
}  // namespace quav
