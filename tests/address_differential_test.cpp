// The address rules in pieces and stretches against their plain statement, on generated texts
// dense with the characters the rules turn on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "address_reference.h"
#include "engine/addresses/address_stream.h"
#include "engine/stream_scan.h"
#include "test_support.h"

namespace {

using quav::addresses::AddressStream;
using quav::addresses::kLookAhead;
using quav::addresses::kLookBack;

// A text of `tokens` random fragments: addresses built of parts that the rules accept and parts
// they refuse, among the punctuation around addresses, line breaks, UTF-8 letters and
// punctuation, undecodable bytes and runs near the length limits.
std::string Generate(std::mt19937& random, int tokens) {
  // The space is listed twice, so it is drawn twice as often; the 60-byte run of one letter comes
  // near the length limits.
  static const std::vector<std::string> kNoise = {" ",
                                                  " ",
                                                  "\n",
                                                  "\r\n",
                                                  "<",
                                                  ">",
                                                  "(",
                                                  "\"",
                                                  "=",
                                                  "'",
                                                  "*",
                                                  "+",
                                                  ".",
                                                  "..",
                                                  "@",
                                                  "-",
                                                  "mailto:",
                                                  "\xFC",
                                                  "\xE2\x80",
                                                  "\xC2\xAB",
                                                  "\xE2\x80\x94",
                                                  "\xC2\xA0",
                                                  "\xED\xA0\x80",
                                                  "\xC0\xAF",
                                                  std::string(1, '\0'),
                                                  "\xF0\x9F\x98\x80",
                                                  std::string(60, 'l')};
  // Local-part pieces, among them a 30-byte run and pieces the rules refuse; up to three are
  // joined for each address.
  static const std::vector<std::string> kLocal = {
      "a",    "Bob", "x9", "_", "o'b", "a+b", "ü", "É", "José", "-", ".", std::string(30, 'l'),
      "\xFC", "{",   "="};
  // The empty label puts ".." into a domain, and the 62-byte one is a label near the length limit.
  static const std::vector<std::string> kLabel = {"x",
                                                  "Mail",
                                                  "bücher",
                                                  "MÜNCHEN",
                                                  "xn--bcher-kva",
                                                  "co",
                                                  "a-b",
                                                  "-a",
                                                  "9",
                                                  std::string(62, 'd'),
                                                  "",
                                                  "\xFC",
                                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
  // The last label of every generated domain.
  static const std::vector<std::string> kTop = {"org", "de",     "uk", "CO.UK", "com", "invalid",
                                                "DE",  "museum", "co", "zz",    "рф"};
  // Now and then any printable ASCII byte in a local part or a label, whatever its class.
  static const std::vector<std::string> kAscii = [] {
    std::vector<std::string> bytes;
    // All 94 printable ASCII bytes, from '!' to '~'.
    for (char c = '!'; c <= '~'; ++c) bytes.emplace_back(1, c);
    return bytes;
  }();
  // Picks one entry uniformly; every list it is given is nonempty.
  const auto any = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  std::uniform_int_distribution<int> coin(0, 9);
  std::string text;
  for (int i = 0; i < tokens; ++i) {
    // Six tokens in ten are noise; the rest each build one address.
    if (coin(random) < 6) {
      text += any(kNoise);
      continue;
    }
    // One to three local-part pieces, since n starts at coin % 3 (0 to 2); each piece is a
    // printable ASCII byte with a chance of one in ten.
    for (int n = coin(random) % 3; n >= 0; --n) text += any(coin(random) == 0 ? kAscii : kLocal);
    text += '@';
    // Zero to three labels, each followed by a dot, then a top label; with no labels the address
    // is local@top.
    for (int n = coin(random) % 4; n > 0; --n)
      text += any(coin(random) == 0 ? kAscii : kLabel) + ".";
    text += any(kTop);
  }
  return text;
}

// The addresses of `text` fed to one stream in pieces of `pieceSize` bytes.
std::vector<std::string> InPieces(const std::string& text, std::size_t pieceSize,
                                  AddressStream stream = {}, std::size_t begin = 0,
                                  std::size_t end = std::string::npos) {
  std::vector<std::string> items;
  const auto sink = [&](std::string_view item) { items.emplace_back(item); };
  // end is clamped, so callers may ask for bytes past the text, as InStretches does with
  // kLookAhead.
  end = std::min(end, text.size());
  // The last piece is shorter when pieceSize does not divide the span; Finish then gives whatever
  // the stream still holds.
  for (std::size_t at = begin; at < end; at += pieceSize)
    stream.Feed(std::string_view(text).substr(at, std::min(pieceSize, end - at)), sink);
  stream.Finish(sink);
  return items;
}

// The addresses of `text` cut into `stretches` stretches at the given places, each scanned as a
// thread scans its own, with the stretches' lists joined in order.
std::vector<std::string> InStretches(const std::string& text, std::vector<std::size_t> cuts,
                                     std::size_t pieceSize) {
  // The cuts must be ascending. 0 and the text's size are added as the outer ends, so n cuts make
  // n + 1 stretches, some of them empty when cuts repeat.
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(text.size());
  std::vector<std::string> items;
  for (std::size_t s = 0; s + 1 < cuts.size(); ++s) {
    const std::size_t from = cuts[s], to = cuts[s + 1];
    // Each stretch's stream is fed from up to kLookBack bytes before it (clamped at 0) to up to
    // kLookAhead bytes past it, and is given fedFrom and the stretch's bounds. The joined lists
    // must equal one scan of the whole text, so no address may be lost or doubled at a cut.
    const std::size_t fedFrom = from > kLookBack ? from - kLookBack : 0;
    const std::vector<std::string> part =
        InPieces(text, pieceSize, AddressStream(fedFrom, from, to), fedFrom, to + kLookAhead);
    items.insert(items.end(), part.begin(), part.end());
  }
  return items;
}

TEST(AddressDifferential, EveryPieceSize) {
  // Fixed seeds make each test's texts the same on every run.
  std::mt19937 random(20);
  for (int round = 0; round < 60; ++round) {
    const std::string text = Generate(random, 80);
    const std::vector<std::string> expected = quav::plain::Addresses(text);
    // Piece sizes go from 1 to 40 one by one, then in steps of 37 (77, 114, ...), up to one more
    // than the text's size, where a single piece holds all of it.
    for (std::size_t pieceSize = 1; pieceSize <= text.size() + 1;
         pieceSize += pieceSize < 40 ? 1 : 37) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", pieces of " << pieceSize);
      // The plain statement's list is the expected one, order included.
      ASSERT_EQ(InPieces(text, pieceSize), expected);
    }
  }
}

TEST(AddressDifferential, Stretches) {
  std::mt19937 random(21);
  for (int round = 0; round < 200; ++round) {
    const std::string text = Generate(random, 120);
    const std::vector<std::string> expected = quav::plain::Addresses(text);
    for (std::size_t stretches = 2; stretches <= 5; ++stretches) {
      // Cut places range from 0 to the text's size and may repeat; sorting puts them in the order
      // InStretches needs.
      std::uniform_int_distribution<std::size_t> place(0, text.size());
      std::vector<std::size_t> cuts;
      for (std::size_t i = 1; i < stretches; ++i) cuts.push_back(place(random));
      std::sort(cuts.begin(), cuts.end());
      // Single bytes, a small odd size, and one piece larger than most stretches.
      for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << stretches
                                        << " stretches, pieces of " << pieceSize);
        ASSERT_EQ(InStretches(text, cuts, pieceSize), expected);
      }
    }
  }
}

// Every place of a text with an address near each kind of edge, as a stretch boundary.
TEST(AddressDifferential, EveryCut) {
  // A 64-byte local part and 62-byte labels, then an address between non-ASCII bytes, then one at
  // the very end of the text.
  const std::string text = "x <" + std::string(64, 'a') + "@" + std::string(62, 'd') + "." +
                           std::string(62, 'd') +
                           ".co.uk> \xC3\xBC"
                           "b@bücher.de\xC2\xBB " +
                           "c@x.org";
  const std::vector<std::string> expected = quav::plain::Addresses(text);
  // All three addresses must be found first, so that every cut is checked against them.
  ASSERT_EQ(expected.size(), 3u);
  // Every place is tried as a cut, both ends included, with pieces of 3 bytes.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(InStretches(text, {cut}, 3), expected);
  }
}

}  // namespace

namespace {

// The streaming scan with the address rules, on a real file: every piece size and thread count
// gives the plain statement's items, whatever the stretches the file is cut into.
TEST(AddressDifferential, StreamingScanOfFiles) {
  const quav::testing::TempDir dir;
  const std::string name = dir / "text";
  std::mt19937 random(22);
  for (int round = 0; round < 12; ++round) {
    const std::string text = Generate(random, 300);
    quav::testing::WriteFile(name, text);
    // Both sides are sorted: with several threads, only the items and their number are checked,
    // not their order.
    std::vector<std::string> expected = quav::plain::Addresses(text);
    std::sort(expected.begin(), expected.end());
    for (const unsigned threads : {1u, 2u, 3u, 4u, 7u}) {
      for (std::size_t pieceSize = 1; pieceSize <= text.size() + 1;
           pieceSize = pieceSize < 16 ? pieceSize + 1 : pieceSize * 3) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << threads
                                        << " threads, pieces of " << pieceSize);
        quav::ResultList list;
        quav::StreamOptions options;
        options.threads = threads;
        options.pieceSize = pieceSize;
        const quav::ScanOutcome outcome =
            quav::ScanFile(name, quav::addresses::AddressRules(), list, options);
        std::vector<std::string> found = quav::testing::Listed(list);
        std::sort(found.begin(), found.end());
        ASSERT_EQ(found, expected);
        // The outcome's count must equal the number of items expected.
        ASSERT_EQ(outcome.count, static_cast<std::int64_t>(expected.size()));
      }
    }
  }
}

}  // namespace
