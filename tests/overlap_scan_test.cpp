// The machinery for rule sets of bounded neighbourhoods, held to a plain scan of the whole text
// with a small rule set of its own: "#" and up to four lower-case letters after it, where the byte
// before the "#" is not a letter (so the rules look before their anchor as well as after it).
#include "engine/internal/overlap_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/internal/test_switches.h"
#include "engine/scan_rules.h"
#include "engine/stream_scan.h"
#include "test_support.h"

namespace quav {
namespace {

bool Letter(char c) {
  return c >= 'a' && c <= 'z';
}

// The item anchored at `at`, or empty.
std::string TagAt(std::string_view text, std::size_t at) {
  if (text[at] != '#' || (at > 0 && Letter(text[at - 1]))) return {};
  std::size_t end = at + 1;
  while (end < text.size() && end - at <= 4 && Letter(text[end])) ++end;
  return end > at + 1 ? std::string(text.substr(at, end - at)) : std::string();
}

std::vector<std::string> PlainTags(const std::string& text) {
  std::vector<std::string> tags;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::string tag = TagAt(text, i); !tag.empty()) tags.push_back(tag);
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

class TagScan : public detail::WindowScan {
 public:
  std::int64_t Scan(const detail::Window& w, ResultList& found) override {
    // The machinery promises Reach() bytes on either side of the range, or the input's edge.
    EXPECT_TRUE(w.from - w.start >= 5 || w.atInputStart);
    EXPECT_TRUE(w.start + w.text.size() >= w.to + 5 || w.atInputEnd);
    EXPECT_LE(w.start, w.from);
    std::int64_t count = 0;
    for (std::uint64_t at = w.from; at < w.to; ++at) {
      // Where the window begins past the input's first byte, the byte before it is a letter or
      // not as the text says; at the input's first byte there is none.
      const auto i = static_cast<std::size_t>(at - w.start);
      if (w.text[i] != '#' || (i > 0 && Letter(w.text[i - 1]))) continue;
      if (const std::string tag = TagAt(w.text, i); !tag.empty()) {
        found.Add(tag);
        ++count;
      }
    }
    return count;
  }
};

class TagRules : public detail::OverlapRuleSet {
 public:
  bool FindsNothing() const override { return false; }
  std::size_t Reach() const override { return 5; }
  std::unique_ptr<detail::WindowScan> NewScan() const override {
    return std::make_unique<TagScan>();
  }
};

std::vector<std::string> Sorted(const ResultList& list) {
  std::vector<std::string> items = testing::Listed(list);
  std::sort(items.begin(), items.end());
  return items;
}

TEST(OverlapScan, EveryStretchAndPieceGivesWhatTheWholeTextGives) {
  const ScanRules rules(std::make_shared<TagRules>());
  testing::TempDir dir;
  const std::string name = dir / "tags.txt";
  std::mt19937 random(16);
  const std::string alphabet = "#ab \n\xE9";
  for (int round = 0; round < 150; ++round) {
    std::string text(random() % 120, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    if (round == 0) text = "#abcdef a#b #ab#cd\n#";
    SCOPED_TRACE(text);
    const std::vector<std::string> expected = PlainTags(text);
    testing::WriteFile(name, text);
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1} << 20}) {
      for (const unsigned threads : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE("piece " + std::to_string(piece) + ", threads " + std::to_string(threads));
        StreamOptions options;
        options.pieceSize = piece;
        options.threads = threads;
        ResultList list;
        const ScanOutcome outcome = ScanFile(name, rules, list, options);
        EXPECT_EQ(outcome.count, static_cast<std::int64_t>(expected.size()));
        EXPECT_EQ(Sorted(list), expected);
      }
      SCOPED_TRACE("piece " + std::to_string(piece) + ", a source");
      testing::StringSource source(text, piece % 5 + 1);
      StreamOptions options;
      options.pieceSize = piece;
      ResultList list;
      EXPECT_EQ(ScanSource(source, rules, list, options).count,
                static_cast<std::int64_t>(expected.size()));
      EXPECT_EQ(Sorted(list), expected);
    }
  }
}

// A stretch that runs out of memory, as its thread is made or while it runs, leaves the file to
// one thread.
TEST(OverlapScan, AThreadOutOfMemoryLeavesTheFileToOne) {
  const ScanRules rules(std::make_shared<TagRules>());
  testing::TempDir dir;
  const std::string name = dir / "tags.txt";
  std::string text;
  for (int i = 0; i < 4000; ++i) text += " #t" + std::to_string(i);
  testing::WriteFile(name, text);
  using When = detail::ScopedStretchOutOfMemory::When;
  const struct {
    std::size_t failing;
    When when;
  } cases[] = {{0, When::kRunning}, {2, When::kRunning}, {2, When::kStarting}};
  for (const auto& row : cases) {
    SCOPED_TRACE(std::to_string(row.failing) + (row.when == When::kStarting ? " starting" : ""));
    const detail::ScopedStretchOutOfMemory fault(row.failing, row.when);
    StreamOptions options;
    options.threads = 3;
    options.pieceSize = 64;
    ResultList list;
    EXPECT_EQ(ScanFile(name, rules, list, options).count, 4000);
    EXPECT_EQ(Sorted(list), PlainTags(text));
  }
}

TEST(OverlapScan, ReadsADescriptorFromWhereItStands) {
  const ScanRules rules(std::make_shared<TagRules>());
  testing::TempDir dir;
  const std::string name = dir / "tags.txt";
  testing::WriteFile(name, "#skip b#no #yes #ab");
  const int fd = open(name.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 6, SEEK_SET), 6);
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(lseek(fd, 6, SEEK_SET), 6);
    StreamOptions options;
    options.threads = threads;
    options.pieceSize = 2;
    ResultList list;
    // From its sixth byte the text is "b#no #yes #ab": the "#" after "b" opens nothing, and there
    // is no byte before the first one to look at.
    EXPECT_EQ(ScanDescriptor(fd, rules, list, options).count, 2);
    EXPECT_EQ(Sorted(list), (std::vector<std::string>{"#ab", "#yes"}));
  }
  close(fd);
}

TEST(OverlapScan, AStoppedOrFailedScanLeavesTheListAsItWas) {
  const ScanRules rules(std::make_shared<TagRules>());
  testing::TempDir dir;
  const std::string name = dir / "tags.txt";
  std::string text;
  for (int i = 0; i < 4000; ++i) text += " #tag";
  testing::WriteFile(name, text);
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    ScanControl control;
    control.RequestStop();
    StreamOptions options;
    options.control = &control;
    options.threads = threads;
    options.pieceSize = 64;
    ResultList list;
    list.Add("#kept");
    const ScanOutcome outcome = ScanFile(name, rules, list, options);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.count, 0);
    EXPECT_EQ(testing::Listed(list), std::vector<std::string>{"#kept"});
  }
  struct Failing : ByteSource {
    std::size_t Read(char* buffer, std::size_t size) override {
      if (reads++ > 2) throw InOutError(5);
      std::fill_n(buffer, std::min<std::size_t>(size, 4), '#');
      return std::min<std::size_t>(size, 4);
    }
    int reads = 0;
  } failing;
  ResultList list;
  list.Add("#kept");
  EXPECT_THROW(ScanSource(failing, rules, list), Error);
  EXPECT_EQ(testing::Listed(list), std::vector<std::string>{"#kept"});
}

}  // namespace
}  // namespace quav
