// The engine against the plain implementation on generated texts and settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "engine/internal/flatten.h"
#include "engine/platform/mapped_input.h"
#include "engine/platform/read_way.h"
#include "engine/result_list.h"
#include "engine/scanner.h"
#include "engine/stream_scan.h"
#include "engine/text_loader.h"
#include "plain_reference.h"
#include "test_support.h"

namespace quav {
namespace {

using testing::Listed;

constexpr std::int32_t kHuge = std::numeric_limits<std::int32_t>::max();

template <typename T>
const T& Pick(std::mt19937& rng, const std::vector<T>& from) {
  return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
}

// Raw file bytes rich in what the rules care about: separators, terminators' letters, line ends,
// the end-of-file mark and bytes the loader turns into spaces.
std::string RandomBytes(std::mt19937& rng) {
  static const std::vector<std::string> pieces = {
      " ",    " ",     "@", "@",    ".",       "com",  ".com", ".net", ".it", ".org",
      "a",    "mario", "x", "<",    ">",       "\r\n", "\n",   "\r",   "\t",  "\x1A",
      "\xE0", "{",     "~", "\x7F", "mailto:", "COM",  "  ",   "@@"};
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
  static const std::vector<std::string> starts = {" ", " ", "", "<", "a", ".", "@"};
  static const std::vector<std::int32_t> backs = {-1, 0, 1, 2, 5, 40, 40, kHuge};
  static const std::vector<std::int32_t> aheads = {-3, 0, 1, 3, 5, 30, 30, 64, 65, kHuge};
  static const std::vector<std::string> terminators = {
      ".com;.net;.it;.org", ".com;.net;.it;.org", "", ";", ".org;.com", "@", " ", "m;o;;>", ">;.it",
      "a;b;c;d;e;f;g;h;i;j;.com", "om;.com",
      // five to eight bytes, and nine
      "com.it;.org", ".com.it;mario.it;.it", ".commario;.com"};
  return TScanSettings{Pick(rng, words), Pick(rng, starts), Pick(rng, backs),
                       Pick(rng, terminators), Pick(rng, aheads)};
}

// A few line breaks and then the search word before `bytes`: the word stands at the text's first
// character, where an item may open without a start character, and on several threads that
// character lies in a later stretch than the first.
std::string AfterLineBreaks(std::mt19937& rng, const std::string& word, const std::string& bytes) {
  return std::string(std::uniform_int_distribution<std::size_t>(1, 9)(rng), '\n') + word + bytes;
}

TEST(Differential, EngineMatchesThePlainRules) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 6000; ++round) {
    std::string bytes = RandomBytes(rng);
    const TScanSettings settings = RandomSettings(rng);
    if (round % 5 == 2) bytes = AfterLineBreaks(rng, settings.SearchWord, bytes);
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << " bytes '" << bytes << "' word '" << settings.SearchWord
                 << "' start '" << settings.StartChar << "' back " << settings.MaxBack
                 << " terminators '" << settings.Terminators << "' ahead " << settings.MaxAhead);

    const std::string expectedText = plain::Load(bytes);
    // Every vector path, down to the sixteen-byte one that processors without AVX2 use.
    std::string loaded;
    for (const detail::FlattenPath path :
         {detail::FlattenPath::kSixteen, detail::FlattenPath::kAvx2,
          detail::FlattenPath::kWidest}) {
      detail::UseFlattenPath(path);
      loaded = bytes;
      loaded.resize(FlattenInPlace(loaded.data(), loaded.size()));
      ASSERT_EQ(loaded, expectedText) << "path " << static_cast<int>(path);
    }

    KeyArray keys;
    const int keyCount = ExtKeys(settings.Terminators, keys).count;
    const std::vector<std::string> expected = plain::Scan(expectedText, settings, keys, keyCount);
    std::int64_t count = 0;
    // The scan compares terminators in 16-byte registers, and in 32-byte ones where it may.
    for (const detail::FlattenPath path :
         {detail::FlattenPath::kSixteen, detail::FlattenPath::kWidest}) {
      detail::UseFlattenPath(path);
      std::vector<std::string> items;
      count = ScanOccurrences(loaded, settings, keys, keyCount,
                              [&](std::string_view item) { items.emplace_back(item); });
      ASSERT_EQ(items, expected) << "path " << static_cast<int>(path);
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
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = RandomBytes(rng);
    if (round % 3 == 0) bytes += RandomBytes(rng) + RandomBytes(rng) + RandomBytes(rng);
    const std::string expectedText = plain::Load(bytes);
    for (const char byte : {'@', ' ', 'm'}) {
      std::vector<std::size_t> expected;
      for (std::size_t i = 0; i < expectedText.size(); ++i) {
        if (expectedText[i] == byte) expected.push_back(i);
      }
      for (const detail::FlattenPath path :
           {detail::FlattenPath::kSixteen, detail::FlattenPath::kAvx2,
            detail::FlattenPath::kWidest}) {
        SCOPED_TRACE(::testing::Message() << "round " << round << " bytes '" << bytes << "' byte '"
                                          << byte << "' path " << static_cast<int>(path));
        detail::UseFlattenPath(path);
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
        detail::UseFlattenPath(detail::FlattenPath::kWidest);
        text.resize(flat);
        ASSERT_EQ(text, expectedText);
        ASSERT_EQ(listed, expected);
      }
    }
  }
}

// Hands out its bytes in pieces of random sizes, as a decompressor might.
class ChoppedSource : public ByteSource {
 public:
  ChoppedSource(std::string bytes, unsigned seed) : bytes_(std::move(bytes)), rng_(seed) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(
        {size, bytes_.size() - at_, std::uniform_int_distribution<std::size_t>(1, 9)(rng_)});
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  std::mt19937 rng_;
};

// The streaming scan against the whole-text loader and scanner, with pieces down to one byte so
// that items, matches, line breaks and end-of-text marks fall on every piece border, and with the
// file split between several threads.
TEST(Differential, StreamingScanMatchesTheWholeText) {
  std::mt19937 rng(20261216);
  testing::TempDir dir;
  // These files are small; they are read through a mapping all the same, as large ones are.
  struct MapEveryFile {
    MapEveryFile() { detail::MapFilesFrom(0); }
    ~MapEveryFile() { detail::MapFilesFrom(std::uint64_t{1} << 20); }
  } mapEveryFile;
  const std::string file = dir / "input.txt";
  struct Way {
    std::size_t piece;
    unsigned threads;
    detail::FlattenPath path = detail::FlattenPath::kWidest;
    bool shortList = false;  // the scan stops listing the search word's places early
    // Measured: each stretch maps some pieces and copies others while it times both ways, then
    // reads the rest one way; the other two read every piece one way.
    detail::ReadChoice read = detail::ReadChoice::kMeasured;
  };
  constexpr auto kWidest = detail::FlattenPath::kWidest;
  const Way ways[] = {{1, 1},
                      {3, 1},
                      {4096, 1},
                      {1, 2},
                      {2, 3},
                      {5, 2},
                      {7, 5},
                      {64, 4},
                      // The narrower flattening paths list the search word's places otherwise.
                      {4096, 2, detail::FlattenPath::kAvx2},
                      {100, 1, detail::FlattenPath::kSixteen},
                      {3, 1, kWidest, true},
                      {64, 3, kWidest, true},
                      {1, 1, kWidest, false, detail::ReadChoice::kMapped},
                      {7, 3, kWidest, false, detail::ReadChoice::kMapped},
                      {1, 1, kWidest, false, detail::ReadChoice::kCopied},
                      {2, 3, kWidest, false, detail::ReadChoice::kCopied},
                      {4096, 2, kWidest, false, detail::ReadChoice::kCopied},
                      {3, 2, kWidest, true, detail::ReadChoice::kCopied}};
  for (int round = 0; round < 2500; ++round) {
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
    SCOPED_TRACE(::testing::Message()
                 << "round " << round << " bytes '" << bytes << "' word '" << settings.SearchWord
                 << "' start '" << settings.StartChar << "' back " << settings.MaxBack
                 << " terminators '" << settings.Terminators << "' ahead " << settings.MaxAhead);
    testing::WriteFile(file, bytes);
    KeyArray keys;
    const int keyCount = ExtKeys(settings.Terminators, keys).count;
    TextBuffer text;
    LoadWorkText(file, text);
    ResultList whole;
    const std::int64_t count = ScanOccurrences(text.view(), settings, keys, keyCount, whole);
    const std::vector<std::string> expected = Listed(whole);

    for (const Way& way : ways) {
      SCOPED_TRACE(::testing::Message() << "piece " << way.piece << " threads " << way.threads
                                        << " path " << static_cast<int>(way.path) << " short list "
                                        << way.shortList << " read " << static_cast<int>(way.read));
      StreamOptions options;
      options.pieceSize = way.piece;
      options.threads = way.threads;
      ResultList list;
      detail::UseFlattenPath(way.path);
      detail::ListPlacesUpTo(way.shortList ? 0 : 65536);
      detail::ChooseReads(way.read);
      const ScanOutcome outcome =
          ScanFile(file, ScanRules(settings, keys, keyCount), list, options);
      detail::UseFlattenPath(detail::FlattenPath::kWidest);
      detail::ListPlacesUpTo(65536);
      detail::ChooseReads(detail::ReadChoice::kMeasured);
      ASSERT_FALSE(outcome.stopped);
      ASSERT_EQ(outcome.count, count);
      ASSERT_EQ(Listed(list), expected);
    }
    {
      SCOPED_TRACE("pipe");
      ResultList list;
      const int fd = testing::PipeHolding(bytes);
      StreamOptions options;
      options.pieceSize = 2;
      const ScanOutcome outcome =
          ScanDescriptor(fd, ScanRules(settings, keys, keyCount), list, options);
      close(fd);
      ASSERT_EQ(outcome.count, count);
      ASSERT_EQ(Listed(list), expected);
    }
    {
      SCOPED_TRACE("byte source");
      ResultList list;
      ChoppedSource source(bytes, static_cast<unsigned>(round));
      ASSERT_EQ(ScanSource(source, ScanRules(settings, keys, keyCount), list).count, count);
      ASSERT_EQ(Listed(list), expected);
    }
  }
}

}  // namespace
}  // namespace quav
