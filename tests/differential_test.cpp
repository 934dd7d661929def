// The engine against the plain implementation on generated texts and settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/internal/cpu_dispatch.h"
#include "engine/internal/flatten_around.h"
#include "engine/internal/pass_chain.h"
#include "engine/internal/test_switches.h"
#include "engine/result_list.h"
#include "engine/scanner.h"
#include "engine/stream_scan.h"
#include "engine/text_loader.h"
#include "plain_reference.h"
#include "test_support.h"

namespace quav {
namespace {

using detail::CpuLevel;
using detail::ScopedCpuLevel;
using testing::Listed;

// Rounds of the tests below, fewer where QUAV_DIFFERENTIAL_ROUNDS says so (an emulated processor).
int Rounds(int full) {
  const char* asked = std::getenv("QUAV_DIFFERENTIAL_ROUNDS");
  return asked != nullptr ? std::min(full, std::max(1, std::atoi(asked))) : full;
}

std::string LevelNames(const std::vector<CpuLevel>& levels) {
  std::string names;
  for (const CpuLevel level : levels) {
    if (!names.empty()) names += ' ';
    names.append(Name(level));
  }
  return names;
}

constexpr std::int32_t kHuge = std::numeric_limits<std::int32_t>::max();

template <typename T>
const T& Pick(std::mt19937& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

// Raw file bytes rich in what the rules care about: separators, terminators' letters, line ends,
// the end-of-file mark, bytes the loader turns into spaces and those at the edges of the range it
// keeps.
std::string RandomBytes(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      " ",     " ",    "@",       "@",   ".",    "com", ".com", ".net", ".it",  ".org", "a",
      "mario", "x",    "<",       ">",   "\r\n", "\n",  "\r",   "\t",   "\x1A", "\xE0", "{",
      "~",     "\x7F", "mailto:", "COM", "  ",   "@@",  "z",    "y!",   "\x1F", "!"};
  const std::size_t count = std::uniform_int_distribution<std::size_t>(0, 12)(rng) == 0
                                ? std::uniform_int_distribution<std::size_t>(100, 900)(rng)
                                : std::uniform_int_distribution<std::size_t>(0, 40)(rng);
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) bytes += Pick(rng, pieces);
  return bytes;
}

TScanSettings RandomSettings(std::mt19937& rng) {
  static const std::vector<std::string> words = {"@", "@",       "@", "",   "@@", "a@",
                                                 " ", "mailto:", "o", " x", "m"};
  // Start characters and terminators at the edges of the range the text holds, space to "z",
  // and just outside it; look backs and windows on both sides of where the fast paths switch (a
  // 32-byte vector, a 64-bit mask, the neighbourhoods flattened alone).
  static const std::vector<std::string> starts = {" ", " ", "",  "<", "a", ".",
                                                  "@", "!", "y", "z", "{", "\x1F"};
  static const std::vector<std::int32_t> backs = {-1, 0,  1,  2,  5,  31,   32,   33,
                                                  40, 40, 63, 64, 65, 4096, 4097, kHuge};
  static const std::vector<std::int32_t> aheads = {-3, 0,  1,  3,  5,  30,   30,   31,
                                                   32, 33, 63, 64, 65, 4096, 4097, kHuge};
  static const std::vector<std::string> terminators = {
      ".com;.net;.it;.org", ".com;.net;.it;.org", "", ";", ".org;.com", "@", " ", "m;o;;>", ">;.it",
      "a;b;c;d;e;f;g;h;i;j;.com", "om;.com",
      // five to eight bytes, and nine
      "com.it;.org", ".com.it;mario.it;.it", ".commario;.com",
      // the edges of the range, and bytes outside it that never match
      "z;!", "y!;{", "\x1F;z"};
  return TScanSettings{Pick(rng, words), Pick(rng, starts), Pick(rng, backs),
                       Pick(rng, terminators), Pick(rng, aheads)};
}

// What a failing round shows: its text and its settings.
::testing::Message RoundTrace(int round, const std::string& bytes, const TScanSettings& settings) {
  return ::testing::Message() << "round " << round << " bytes '" << bytes << "' word '"
                              << settings.SearchWord << "' start '" << settings.StartChar
                              << "' back " << settings.MaxBack << " terminators '"
                              << settings.Terminators << "' ahead " << settings.MaxAhead;
}

// A few line breaks and then the search word before `bytes`: the word stands at the text's first
// character, where an item may open without a start character, and on several threads that
// character lies in a later stretch than the first.
std::string AfterLineBreaks(std::mt19937& rng, const std::string& word, const std::string& bytes) {
  return std::string(std::uniform_int_distribution<std::size_t>(1, 9)(rng), '\n') + word + bytes;
}

TEST(Differential, EngineMatchesThePlainRules) {
  const std::vector<CpuLevel> levels = detail::MachineLevels();
  // Which of the processor's levels this run held to the rules, for whoever reads the log.
  std::cout << "instruction levels: " << LevelNames(levels) << "\n";
  RecordProperty("levels", LevelNames(levels));
  std::mt19937 rng(20261215);
  for (int round = 0, rounds = Rounds(6000); round < rounds; ++round) {
    std::string bytes = RandomBytes(rng);
    const TScanSettings settings = RandomSettings(rng);
    if (round % 5 == 2) bytes = AfterLineBreaks(rng, settings.SearchWord, bytes);
    SCOPED_TRACE(RoundTrace(round, bytes, settings));

    const std::string expectedText = plain::Load(bytes);
    // Every level of the processor, down to the plain loops that other processors run.
    std::string loaded;
    for (const CpuLevel level : levels) {
      const ScopedCpuLevel cap(level);
      loaded = bytes;
      loaded.resize(FlattenInPlace(loaded.data(), loaded.size()));
      ASSERT_EQ(loaded, expectedText) << "level " << Name(level);
    }

    KeyArray keys;
    const int keyCount = ExtKeys(settings.Terminators, keys).count;
    const std::vector<std::string> expected = plain::Scan(expectedText, settings, keys, keyCount);
    std::int64_t count = 0;
    // The scan compares terminators in plain loops, 16-byte registers or 32-byte ones.
    for (const CpuLevel level : levels) {
      const ScopedCpuLevel cap(level);
      std::vector<std::string> items;
      count = ScanOccurrences(loaded, settings, keys, keyCount,
                              [&](std::string_view item) { items.emplace_back(item); });
      ASSERT_EQ(items, expected) << "level " << Name(level);
      ASSERT_EQ(count, static_cast<std::int64_t>(expected.size()));
    }

    // Into a result list, which holds them in its order.
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end(), ListOrderLess);
    ResultList list;
    ASSERT_EQ(ScanOccurrences(loaded, settings, keys, keyCount, list), count);
    ASSERT_EQ(Listed(list), sorted);
  }
}

// The places of one byte listed while flattening, on every vector path and in pieces of any size,
// are exactly where that byte stands in the flattened text. A space is listed too, where line
// breaks (dropped) and bytes turned into spaces (kept) stand side by side.
TEST(Differential, FlatteningListsEveryCopyOfTheMarkedByte) {
  std::mt19937 rng(20261217);
  for (int round = 0, rounds = Rounds(3000); round < rounds; ++round) {
    std::string bytes = RandomBytes(rng);
    if (round % 3 == 0) bytes += RandomBytes(rng) + RandomBytes(rng) + RandomBytes(rng);
    const std::string expectedText = plain::Load(bytes);
    for (const char byte : {'@', ' ', 'm'}) {
      std::vector<std::size_t> expected;
      for (std::size_t i = 0; i < expectedText.size(); ++i) {
        if (expectedText[i] == byte) expected.push_back(i);
      }
      for (const CpuLevel level : detail::MachineLevels()) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " bytes '" << bytes << "' byte '"
                                          << byte << "' level " << Name(level));
        const ScopedCpuLevel cap(level);
        std::string text(bytes.size(), '\0');
        std::vector<std::size_t> listed;
        detail::FlattenState state;
        std::size_t flat = 0;
        for (std::size_t at = 0; at < bytes.size();) {
          const std::size_t n =
              std::min(bytes.size() - at, std::uniform_int_distribution<std::size_t>(1, 200)(rng));
          const detail::ByteMarks marks{byte, &listed, flat};
          flat += detail::FlattenPiece(text.data() + flat, bytes.data() + at, n, state, &marks);
          at += n;
        }
        text.resize(flat);
        ASSERT_EQ(text, expectedText);
        ASSERT_EQ(listed, expected);
      }
    }
  }
}

// Blocks of text whose line breaks form one or two runs (a LF, a CR LF, a lone CR, a blank line)
// at every place of a block, with marks on either side of them, flattened in place, into a
// buffer apart and into one shortly before the input: the usual blocks are stored whole and again
// past each run, and the marks after a run move back by its length.
TEST(Differential, FlatteningPlacesLineBreakRunsAnywhereInABlock) {
  const std::vector<std::string> runs = {"\n", "\r\n", "\r", "\r\n\r\n", "\n\n\n"};
  for (const std::string& first : runs) {
    for (const std::string& second : {std::string(), std::string("\r\n"), std::string("\n\r")}) {
      for (std::size_t at = 0; at < 70; ++at) {
        // A run at `at`, another (or none) 9 bytes later, in a text long enough for several
        // blocks; "@" and a byte turned into a space on both sides, a 0x1A that ends no text.
        std::string bytes;
        for (int i = 0; i < 6; ++i) bytes += "ab@\xE9z mario@x.it \x1A" + std::to_string(i * 7);
        bytes.insert(std::min(at + 9, bytes.size()), second);
        bytes.insert(at, first);
        bytes += std::string(at % 5, '\n') + bytes;
        const std::string expectedText = plain::Load(bytes);
        std::vector<std::size_t> expected;
        for (std::size_t i = 0; i < expectedText.size(); ++i) {
          if (expectedText[i] == '@') expected.push_back(i);
        }
        for (const CpuLevel level : detail::MachineLevels()) {
          for (const std::size_t gap : {std::size_t{0}, std::size_t{40}, std::size_t{1000}}) {
            SCOPED_TRACE(::testing::Message()
                         << "first '" << first << "' second '" << second << "' at " << at << " gap "
                         << gap << " level " << Name(level));
            const ScopedCpuLevel cap(level);
            // The output `gap` bytes before the input within one buffer (0: in place).
            std::string buffer(gap + bytes.size(), '\0');
            buffer.replace(gap, bytes.size(), bytes);
            std::vector<std::size_t> listed;
            detail::FlattenState state;
            const detail::ByteMarks marks{'@', &listed, 0};
            const std::size_t flat = detail::FlattenPiece(buffer.data(), buffer.data() + gap,
                                                          bytes.size(), state, &marks);
            ASSERT_EQ(buffer.substr(0, flat), expectedText);
            ASSERT_EQ(listed, expected);
          }
        }
      }
    }
  }
}

// The search for a one-byte word in raw bytes, on every vector path, against a plain loop: where
// it stops (the word, or an end-of-text mark that begins a line) and how many line breaks lie
// before, over texts long enough that the line breaks are added up in many rounds.
TEST(Differential, FindingInRawBytesCountsTheLineBreaks) {
  std::mt19937 rng(20261219);
  for (int round = 0, rounds = Rounds(300); round < rounds; ++round) {
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 40000)(rng);
    // Rare stops, so that most searches run long.
    const int rare = std::uniform_int_distribution<int>(1, 20000)(rng);
    std::string bytes(length, 'x');
    for (char& c : bytes) {
      const int pick = std::uniform_int_distribution<int>(0, rare)(rng);
      c = pick == 0 ? '@' : pick == 1 ? '\x1A' : pick < 30 ? '\n' : pick < 40 ? '\r' : 'x';
    }
    const bool lineStart = round % 2 == 0;
    std::size_t expectedAt = bytes.size();
    std::size_t expectedBreaks = 0;
    bool starts = lineStart;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '@' || (bytes[i] == '\x1A' && starts)) {
        expectedAt = i;
        break;
      }
      expectedBreaks += bytes[i] == '\n' || bytes[i] == '\r' ? 1 : 0;
      starts = bytes[i] == '\n';
    }
    for (const CpuLevel level : detail::MachineLevels()) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " level " << Name(level));
      const ScopedCpuLevel cap(level);
      std::size_t breaks = 5;
      ASSERT_EQ(detail::FindInRaw(bytes.data(), bytes.size(), '@', lineStart, breaks), expectedAt);
      ASSERT_EQ(breaks, expectedBreaks + 5);
    }
  }
}

// Flattening only around a one-byte word, on every vector path and in pieces of any size: what
// the chain is given is the whole flattened text around every occurrence, back to the nearest
// start character within MaxBack characters (all of them where there is none) and the window
// from it on, each character where the map says it stands, with a NUL
// only between neighbourhoods that are apart; the map's way back finds the first given position
// at or after a whole one.
TEST(Differential, FlatteningAroundKeepsEveryNeighbourhood) {
  std::mt19937 rng(20261218);
  for (int round = 0, rounds = Rounds(3000); round < rounds; ++round) {
    std::string bytes = RandomBytes(rng);
    if (round % 3 == 0) bytes += RandomBytes(rng) + RandomBytes(rng) + RandomBytes(rng);
    const std::string whole = plain::Load(bytes);
    const std::size_t back = Pick(rng, std::vector<std::size_t>{0, 1, 3, 40});
    const std::size_t ahead = Pick(rng, std::vector<std::size_t>{1, 2, 31});
    const std::size_t most = Pick(rng, std::vector<std::size_t>{1, 2, 7, 100, 5000});
    const char start = Pick(rng, std::vector<char>{' ', ' ', 'a', '<'});
    for (const char byte : {'@', 'm'}) {
      for (const CpuLevel level : detail::MachineLevels()) {
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << " bytes '" << bytes << "' byte '" << byte
                     << "' start '" << start << "' back " << back << " ahead " << ahead
                     << " pieces " << most << " level " << Name(level));
        const ScopedCpuLevel cap(level);
        const detail::ScopedFlattenChoice choice(
            round % 2 == 0 ? detail::FlattenChoice::kAround : detail::FlattenChoice::kAlternating);
        // Two alike, as the map is asked of positions that never move back: one for each way.
        detail::AroundFlattener around(byte, start, back, ahead, true);
        detail::AroundFlattener twin(byte, start, back, ahead, true);
        std::string given;
        std::string twinGiven;
        std::vector<std::size_t> listed;
        detail::FlattenState state;
        detail::FlattenState twinState;
        for (std::size_t at = 0; at < bytes.size();) {
          const std::size_t n =
              std::min(bytes.size() - at, std::uniform_int_distribution<std::size_t>(1, most)(rng));
          const std::size_t before = given.size();
          given.resize(before + n + around.Extra());
          twinGiven.resize(given.size());
          const detail::ByteMarks marks{byte, &listed, before};
          given.resize(before +
                       around.Piece(given.data() + before, bytes.data() + at, n, state, &marks));
          twinGiven.resize(before + twin.Piece(twinGiven.data() + before, bytes.data() + at, n,
                                               twinState, nullptr));
          at += n;
        }
        ASSERT_EQ(twinGiven, given);
        ASSERT_EQ(around.WholeLength(), whole.size());
        // Where each given byte stands in the whole text, and which whole positions were given.
        std::vector<std::uint64_t> at(given.size());
        std::vector<bool> covered(whole.size(), false);
        std::vector<std::size_t> expectedListed;
        for (std::size_t p = 0; p < given.size(); ++p) {
          at[p] = around.map().WholeOf(p);
          if (given[p] == '\0') continue;
          ASSERT_LT(at[p], whole.size()) << "at " << p;
          ASSERT_EQ(given[p], whole[at[p]]) << "at " << p;
          if (p > 0 && given[p - 1] != '\0') {
            ASSERT_EQ(at[p], at[p - 1] + 1) << "at " << p;
          }
          covered[at[p]] = true;
          if (given[p] == byte) expectedListed.push_back(p);
        }
        ASSERT_EQ(listed, expectedListed);
        for (std::size_t w = 0; w < whole.size(); ++w) {
          if (whole[w] != byte) continue;
          std::size_t from = w - std::min(w, back);
          for (std::size_t k = w; k > from; --k) {
            if (whole[k - 1] == start) {
              from = k - 1;
              break;
            }
          }
          for (std::size_t k = from; k < std::min(whole.size(), w + ahead); ++k) {
            ASSERT_TRUE(covered[k]) << "around " << w << ": " << k;
          }
        }
        for (std::size_t w = 0; w <= whole.size(); ++w) {
          const std::uint64_t from = twin.map().GivenFrom(w);
          // Nothing given before it stands at w or later.
          for (std::size_t p = 0; p < std::min<std::uint64_t>(from, given.size()); ++p) {
            if (given[p] != '\0') {
              ASSERT_LT(at[p], w) << "from " << w;
            }
          }
        }
      }
    }
  }
}

// Long texts dense with the search word, where the streaming scan takes most passes in batches
// without a branch on the text: every look back and window that fits a batch, a tail that stops
// a look back short, items that end where the next look back begins, line breaks and marks, in
// pieces that put the batches' limits everywhere, on one thread and on several.
TEST(Differential, BatchedPassesMatchTheWholeText) {
  std::mt19937 rng(20261217);
  testing::TempDir dir;
  const std::string file = dir / "input.txt";
  static const std::vector<std::string> pieces = {
      " ",   " ",    " ", "@", "@",    "@x.com", "a",  "mario", "b.c",  ".",        ".com", ".net",
      ".it", ".org", "<", ">", "\r\n", "\n",     "\t", "\x1A",  "\xE0", "xy@z.it ", "@@",   "  "};
  static const std::vector<std::string> words = {"@", "@", "@", ".", "a"};
  static const std::vector<std::string> starts = {" ", " ", "<", "@", ".", "z"};
  static const std::vector<std::int32_t> backs = {1, 2, 5, 31, 32, 33, 40, 40, 63, 64, 65};
  static const std::vector<std::int32_t> aheads = {1, 3, 5, 30, 30, 31, 32, 33};
  static const std::vector<std::string> terminators = {
      ".com;.net;.it;.org", ".com;.net;.it;.org", "m;o;>", ".it", "@", "com ;.com", "ab;.commario"};
  for (int round = 0, rounds = Rounds(300); round < rounds; ++round) {
    std::string bytes;
    const std::size_t count = std::uniform_int_distribution<std::size_t>(50, 3000)(rng);
    for (std::size_t i = 0; i < count; ++i) bytes += Pick(rng, pieces);
    // Every third round with few spaces, so that start characters lie near the look back's end.
    if (round % 3 == 1) {
      for (char& c : bytes) {
        if (c == ' ' && std::uniform_int_distribution<int>(0, 15)(rng) != 0) c = 'w';
      }
    }
    const TScanSettings settings{Pick(rng, words), Pick(rng, starts), Pick(rng, backs),
                                 Pick(rng, terminators), Pick(rng, aheads)};
    SCOPED_TRACE(RoundTrace(round, bytes, settings));
    testing::WriteFile(file, bytes);
    KeyArray keys;
    const int keyCount = ExtKeys(settings.Terminators, keys).count;
    const ScanRules rules(DelimitedRules(settings, keys, keyCount));
    const std::string loaded = plain::Load(bytes);
    const std::vector<std::string> plainItems = plain::Scan(loaded, settings, keys, keyCount);
    std::vector<std::string> expected = plainItems;
    std::sort(expected.begin(), expected.end(), ListOrderLess);

    // Pass for pass on the whole text: every item and the tail its pass began at (which the
    // meeting of stretches goes by), with batches where they take the passes and without.
    const auto chain = [&](bool batches) {
      detail::PassEngine engine(DelimitedRules(settings, keys, keyCount));
      if (std::vector<std::size_t>* listed = engine.ListOccurrences(); listed != nullptr) {
        for (std::size_t at = 0; at < loaded.size(); ++at) {
          if (loaded[at] == settings.SearchWord[0]) listed->push_back(at);
        }
      }
      std::vector<std::string> passes;
      std::size_t tail = 0;
      for (;;) {
        detail::PassEngine::BatchItem batch[8];
        std::size_t taken = 0;
        const std::size_t made =
            batches ? engine.Batch(loaded, tail, true, false, ~std::size_t{0}, batch, 8, taken) : 0;
        for (std::size_t i = 0; i < made; ++i) {
          passes.push_back(std::to_string(batch[i].before) + " " +
                           loaded.substr(batch[i].first, batch[i].last - batch[i].first));
        }
        if (taken > 0) continue;
        const detail::PassOutcome pass = engine.Pass({loaded, tail, true, true, false});
        if (pass.result == detail::PassResult::kEnd) break;
        if (pass.result == detail::PassResult::kItem) {
          passes.push_back(std::to_string(tail) + " " +
                           loaded.substr(pass.first, pass.last - pass.first));
        }
        tail = pass.tail;
      }
      return passes;
    };
    const std::vector<std::string> passes = chain(false);
    ASSERT_EQ(passes.size(), plainItems.size());
    ASSERT_EQ(chain(true), passes);

    struct Reading {
      std::size_t piece;
      unsigned threads;
      detail::FlattenChoice flatten;
    };
    using detail::FlattenChoice;
    for (const Reading& reading :
         {Reading{63, 1, FlattenChoice::kMeasured}, Reading{64, 1, FlattenChoice::kMeasured},
          Reading{65, 2, FlattenChoice::kAround}, Reading{100, 3, FlattenChoice::kMeasured},
          Reading{4096, 1, FlattenChoice::kMeasured}, Reading{4096, 3, FlattenChoice::kMeasured},
          Reading{100, 1, FlattenChoice::kAround}, Reading{4096, 3, FlattenChoice::kAround},
          Reading{4096, 2, FlattenChoice::kWhole}}) {
      SCOPED_TRACE(::testing::Message()
                   << "pieces of " << reading.piece << ", threads " << reading.threads);
      const detail::ScopedFlattenChoice flatten(reading.flatten);
      StreamOptions options;
      options.pieceSize = reading.piece;
      options.threads = reading.threads;
      ResultList list;
      const ScanOutcome outcome = ScanFile(file, rules, list, options);
      ASSERT_EQ(outcome.count, static_cast<std::int64_t>(plainItems.size()));
      ASSERT_EQ(Listed(list), expected);
    }
  }
}

// Items whose start character stands right at the look back's end, one byte inside it or one
// outside, and terminators at the window's end, for look backs and windows on both sides of where
// batches and their vectors stop: each gives what the plain rules give. Texts a random one seldom
// is: one start character a long way back before every match.
TEST(Differential, LookBacksAndWindowsAtTheirBounds) {
  testing::TempDir dir;
  const std::string file = dir / "input.txt";
  for (const std::int32_t back : {31, 32, 33, 63, 64, 65}) {
    for (const std::int32_t ahead : {31, 32, 33, 63, 64, 65}) {
      std::string bytes;
      for (int gap = back - 3; gap <= back + 1; ++gap) {
        for (int left = ahead - 9; left <= ahead - 7; ++left) {
          // "a" * gap before the "@", the terminator ".com" ending `left` + 5 bytes after it.
          // "xy" keeps the item before far enough back that the look back ends before it.
          bytes.append("xy ").append(static_cast<std::size_t>(gap), 'a').append("@");
          bytes.append(static_cast<std::size_t>(left), 'd').append(".com\n");
        }
      }
      const TScanSettings settings{"@", " ", back, ".com", ahead};
      SCOPED_TRACE(RoundTrace(0, bytes, settings));
      testing::WriteFile(file, bytes);
      KeyArray keys;
      const int keyCount = ExtKeys(settings.Terminators, keys).count;
      std::vector<std::string> expected = plain::Scan(plain::Load(bytes), settings, keys, keyCount);
      ASSERT_FALSE(expected.empty());
      std::sort(expected.begin(), expected.end(), ListOrderLess);
      for (const detail::FlattenChoice flatten :
           {detail::FlattenChoice::kWhole, detail::FlattenChoice::kAround}) {
        for (const std::size_t piece : {std::size_t{64}, std::size_t{65}, std::size_t{4096}}) {
          SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
          const detail::ScopedFlattenChoice choice(flatten);
          StreamOptions options;
          options.pieceSize = piece;
          options.threads = 1;
          ResultList list;
          ScanFile(file, ScanRules(DelimitedRules(settings, keys, keyCount)), list, options);
          ASSERT_EQ(Listed(list), expected);
        }
      }
    }
  }
}

// One way of reading a text in the streaming scan.
struct Way {
  const char* name;
  std::size_t piece;
  unsigned threads;
  std::optional<CpuLevel> level = std::nullopt;  // none: the widest the processor has
  bool shortList = false;  // the scan stops listing the search word's places early
  // Measured: flattened around a one-byte search word or whole, piece by piece, as the density of
  // its occurrences says; the others hold every piece to one way or change at every piece.
  detail::FlattenChoice flatten = detail::FlattenChoice::kMeasured;
  bool pipes = false;  // a pipe and a byte source are read in this way too
};

using detail::FlattenChoice;
const Way kWays[] = {
    {"OneBytePieces", 1, 1, std::nullopt, false, FlattenChoice::kMeasured, true},
    {"ThreeBytePieces", 3, 1},
    {"PagePieces", 4096, 1},
    {"OneBytePiecesTwoThreads", 1, 2},
    {"TwoBytePiecesThreeThreads", 2, 3},
    {"FiveBytePiecesTwoThreads", 5, 2},
    {"SevenBytePiecesFiveThreads", 7, 5},
    {"SixtyFourBytePiecesFourThreads", 64, 4},
    {"PagePiecesTwoThreads", 4096, 2},
    // The narrower levels flatten, list the search word's places and compare otherwise.
    {"Avx2TwoThreads", 4096, 2, CpuLevel::kAvx2},
    {"Ssse3", 100, 1, CpuLevel::kSsse3},
    {"Sse2ThreeThreads", 7, 3, CpuLevel::kSse2},
    {"Scalar", 100, 1, CpuLevel::kScalar},
    {"ScalarTwoThreads", 5, 2, CpuLevel::kScalar},
    {"ShortListThreeBytePieces", 3, 1, std::nullopt, true},
    {"ShortListThreeThreads", 64, 3, std::nullopt, true},
    {"ShortListTwoThreads", 3, 2, std::nullopt, true},
    // The whole text flattened, every piece; then only around the search word, every piece, and
    // changing from one to the other at every piece.
    {"WholeThreeThreads", 7, 3, std::nullopt, false, FlattenChoice::kWhole},
    {"AroundOneBytePieces", 1, 1, std::nullopt, false, FlattenChoice::kAround, true},
    {"AroundTwoBytePiecesThreeThreads", 2, 3, std::nullopt, false, FlattenChoice::kAround},
    {"AroundPagePiecesTwoThreads", 4096, 2, std::nullopt, false, FlattenChoice::kAround},
    {"AroundSse2FiveThreads", 5, 5, CpuLevel::kSse2, false, FlattenChoice::kAround},
    {"AroundScalarTwoThreads", 3, 2, CpuLevel::kScalar, false, FlattenChoice::kAround},
    {"AroundShortListThreeThreads", 7, 3, std::nullopt, true, FlattenChoice::kAround},
    {"AroundSixtyFourBytePiecesTwoThreads", 64, 2, std::nullopt, false, FlattenChoice::kAround},
    {"AlternatingOneBytePieces", 1, 1, std::nullopt, false, FlattenChoice::kAlternating, true},
    {"AlternatingThreeThreads", 3, 3, std::nullopt, false, FlattenChoice::kAlternating},
};

// The way's name stands for it in test names and messages.
void PrintTo(const Way& way, std::ostream* out) {
  *out << way.name;
}

class StreamingWay : public ::testing::TestWithParam<Way> {};

// The streaming scan against the whole-text loader and scanner, with pieces down to one byte so
// that items, matches, line breaks and end-of-text marks fall on every piece border, and with the
// file split between several threads; each way is a test of its own, so that they run at once.
// Standard input and a byte source are read in the ways that ask for them.
TEST_P(StreamingWay, MatchesTheWholeText) {
  const Way& way = GetParam();
  const CpuLevel level = way.level.value_or(detail::MachineLevel());
  if (level > detail::MachineLevel()) GTEST_SKIP() << "this processor has no " << Name(level);
  std::mt19937 rng(20261216);
  testing::TempDir dir;
  const std::string file = dir / "input.txt";
  for (int round = 0, rounds = Rounds(2500); round < rounds; ++round) {
    // Every other round with its spaces mostly gone, so that start characters lie far back and
    // the text kept for them spans many pieces.
    std::string bytes = RandomBytes(rng);
    if (round % 2 == 1) {
      for (char& c : bytes) {
        if (c == ' ' && std::uniform_int_distribution<int>(0, 7)(rng) != 0) c = 'w';
      }
      bytes += std::string(std::uniform_int_distribution<std::size_t>(0, 300)(rng), 'w');
      bytes += " z@example.com";
    }
    const TScanSettings settings = RandomSettings(rng);
    if (round % 5 == 2) bytes = AfterLineBreaks(rng, settings.SearchWord, bytes);
    SCOPED_TRACE(RoundTrace(round, bytes, settings));
    testing::WriteFile(file, bytes);
    KeyArray keys;
    const int keyCount = ExtKeys(settings.Terminators, keys).count;
    const ScanRules rules(DelimitedRules(settings, keys, keyCount));
    TextBuffer text;
    LoadWorkText(file, text);
    ResultList whole;
    const std::int64_t count = ScanOccurrences(text.view(), settings, keys, keyCount, whole);
    const std::vector<std::string> expected = Listed(whole);
    {
      StreamOptions options;
      options.pieceSize = way.piece;
      options.threads = way.threads;
      ResultList list;
      const ScopedCpuLevel cap(level);
      const detail::ScopedListedPlaces listed(way.shortList ? 0 : detail::kListedAtMost);
      const detail::ScopedFlattenChoice flatten(way.flatten);
      const ScanOutcome outcome = ScanFile(file, rules, list, options);
      ASSERT_FALSE(outcome.stopped);
      ASSERT_EQ(outcome.count, count);
      ASSERT_EQ(Listed(list), expected);
    }
    if (!way.pipes) continue;
    const detail::ScopedFlattenChoice flatten(way.flatten);
    {
      SCOPED_TRACE("pipe");
      ResultList list;
      const int fd = testing::PipeHolding(bytes);
      StreamOptions options;
      options.pieceSize = 2;
      const ScanOutcome outcome = ScanDescriptor(fd, rules, list, options);
      close(fd);
      ASSERT_EQ(outcome.count, count);
      ASSERT_EQ(Listed(list), expected);
    }
    {
      SCOPED_TRACE("byte source");
      ResultList list;
      auto source = testing::StringSource::RandomPieces(bytes, static_cast<unsigned>(round));
      ASSERT_EQ(ScanSource(source, rules, list).count, count);
      ASSERT_EQ(Listed(list), expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Differential, StreamingWay, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& way) {
                           return std::string(way.param.name);
                         });

}  // namespace
}  // namespace quav
