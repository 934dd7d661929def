// Inputs saved as UTF-16 or with a byte order mark, read by both rule sets through every way in:
// a file (in pieces, on several threads), a pipe and a source of bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/stream_scan.h"
#include "test_support.h"

namespace quav {
namespace {

using testing::Listed;
using testing::TempDir;
using testing::WriteFile;

// The text in UTF-16 of the order asked for, from code points.
std::string Utf16(const std::u32string& text, bool big) {
  // Code points of 0x10000 and above become a surrogate pair. For example, U+1F600 minus 0x10000
  // is 0xF600. Shifting right by 10 gives 0x3D, so the high unit is 0xD83D. The low 10 bits are
  // 0x200, so the low unit is 0xDC00 + 0x200 = 0xDE00.
  std::string bytes;
  const auto put = [&](char16_t unit) {
    // Big-endian puts the high byte of each unit first; little-endian puts it second.
    bytes.push_back(static_cast<char>(big ? unit >> 8 : unit & 0xFF));
    bytes.push_back(static_cast<char>(big ? unit & 0xFF : unit >> 8));
  };
  for (const char32_t cp : text) {
    if (cp >= 0x10000) {
      put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  return bytes;
}

// Latin-1 for the code points below 256, the rest one byte each (0x80, which reads as a space):
// what a text saved as single bytes holds, one byte a character.
std::string SingleBytes(const std::u32string& text) {
  std::string bytes;
  for (const char32_t cp : text) bytes.push_back(cp < 256 ? static_cast<char>(cp) : '\x80');
  return bytes;
}

// The items of `bytes` read every way in.
std::vector<std::vector<std::string>> EveryWay(const std::string& bytes, const ScanRules& rules,
                                               TextEncoding encoding, bool* looksLikeUtf16) {
  // The result has eight lists. The first six come from the file read with piece sizes 1, 3 and
  // the default, each on 1 and on 3 threads. The last two come from the pipe and from the source
  // of bytes.
  const TempDir dir;
  const std::string name = dir / "text";
  WriteFile(name, bytes);
  std::vector<std::vector<std::string>> found;
  StreamOptions options;
  options.encoding = encoding;
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, kDefaultPieceSize}) {
    for (const unsigned threads : {1u, 3u}) {
      options.pieceSize = piece;
      options.threads = threads;
      ResultList list;
      const ScanOutcome outcome = ScanFile(name, rules, list, options);
      // Each file run overwrites this value, so the caller sees the last file run's answer.
      if (looksLikeUtf16 != nullptr) *looksLikeUtf16 = outcome.looksLikeUtf16;
      found.push_back(Listed(list));
    }
  }
  // Piece size and thread count go back to their defaults for the pipe and the source; only the
  // encoding carries over.
  options = {};
  options.encoding = encoding;
  ResultList piped;
  const int fd = testing::PipeHolding(bytes);
  ScanDescriptor(fd, rules, piped, options);
  close(fd);
  found.push_back(Listed(piped));
  ResultList sourced;
  testing::StringSource source(bytes);
  ScanSource(source, rules, sourced, options);
  found.push_back(Listed(sourced));
  return found;
}

TEST(Encoding, Utf16GivesWhatTheSameTextAsBytesGives) {
  const std::u32string text =
      U" scrivi a mario@example.org oppure\r\na info@example.com, città <x@y.it>\n"
      U"\u00e0 z@w.net \U0001F600 q@r.org\x1A k@l.com";
  const ScanRules rules;
  ResultList plainList;
  const TempDir dir;
  WriteFile(dir / "plain", SingleBytes(text));
  // The same text as single bytes gives the reference list that every UTF-16 reading must equal.
  ScanFile(dir / "plain", rules, plainList);
  const std::vector<std::string> expected = Listed(plainList);
  ASSERT_THAT(expected, ::testing::Contains("<x@y.it>  z@w.net"));
  ASSERT_EQ(expected.size(), 4u);
  const struct {
    const char* name;
    std::string bytes;
    TextEncoding encoding;
  } cases[] = {
      {"little-endian with its mark", "\xFF\xFE" + Utf16(text, false), TextEncoding::kAuto},
      {"big-endian with its mark", "\xFE\xFF" + Utf16(text, true), TextEncoding::kAuto},
      {"little-endian asked for", Utf16(text, false), TextEncoding::kUtf16Le},
      {"big-endian asked for, its mark left out", "\xFE\xFF" + Utf16(text, true),
       TextEncoding::kUtf16Be},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    for (const std::vector<std::string>& found : EveryWay(row.bytes, rules, row.encoding, nullptr))
      EXPECT_EQ(found, expected);
  }
}

// Reading text with no mark as bytes gives nothing, in either byte order. The outcome must then
// report that the input looks like UTF-16. Input with a mark, or plain UTF-8, must not be reported
// that way.
TEST(Encoding, ByteOrderMarksAndBytes) {
  const ScanRules rules;
  const std::string text = "mario@example.org oppure";
  const struct {
    const char* name;
    std::string bytes;
    TextEncoding encoding;
    std::vector<std::string> items;
    bool looksLikeUtf16;
  } cases[] = {
      {"UTF-8 mark left out",
       "\xEF\xBB\xBF" + text,
       TextEncoding::kAuto,
       {"mario@example.org"},
       false},
      {"UTF-8 mark kept as bytes",
       "\xEF\xBB\xBF" + text,
       TextEncoding::kBytes,
       {"mario@example.org"},
       false},
      {"UTF-16 read as bytes gives nothing",
       "\xFF\xFE" + Utf16(U"a mario@example.org b", false),
       TextEncoding::kBytes,
       {},
       false},
      {"no mark: read as bytes, and told",
       Utf16(U"a mario@example.org b", false),
       TextEncoding::kAuto,
       {},
       true},
      {"no mark, bytes asked for: told",
       Utf16(U"a mario@example.org b", true),
       TextEncoding::kBytes,
       {},
       true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    bool looks = false;
    for (const std::vector<std::string>& found : EveryWay(row.bytes, rules, row.encoding, &looks))
      EXPECT_EQ(found, row.items);
    // Checked once per row, from the last file run made by EveryWay.
    EXPECT_EQ(looks, row.looksLikeUtf16);
  }
}

}  // namespace
}  // namespace quav
