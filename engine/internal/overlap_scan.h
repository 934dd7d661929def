// The streaming machinery for rule sets whose every item is found within a bounded neighbourhood
// of the place it is anchored at, such as an e-mail address within its line: no item depends on
// another, so a text can be cut anywhere, and pieces that overlap by that neighbourhood give every
// item exactly once. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/internal/rule_set.h"

namespace quav::detail {

// The text a WindowScan is shown: a stretch of the input's raw bytes and which anchors to cut.
struct Window {
  std::string_view text;  // the bytes [start, start + text.size()) of the input
  std::uint64_t start;
  // Cut every item anchored at a position in [from, to). The text holds at least Reach() bytes
  // on either side of that range, or as many as the input has there.
  std::uint64_t from;
  std::uint64_t to;
  bool atInputStart;  // text[0] is the input's first byte
  bool atInputEnd;    // the text ends where the input ends
};

// The items of one stretch of text, on one thread. Made by OverlapRuleSet::NewScan for each
// stretch, so it may keep state between calls (the calls come with `from` rising, each `from`
// the `to` of the call before).
class WindowScan {
 public:
  virtual ~WindowScan() = default;
  // Adds every item anchored in [window.from, window.to) to `found`, in any order; returns how
  // many. May throw std::bad_alloc.
  virtual std::int64_t Scan(const Window& window, ResultList& found) = 0;
};

// A rule set of bounded neighbourhoods. A rule set derives from it and implements Reach,
// NewScan and FindsNothing; the rest (one thread or several, pieces, progress, stop) is done
// here. It reads the raw bytes: the rules do their own normalisation.
//
// Example: a rule set that cuts "#" and up to four letters after it anchors each item at its
// "#", and has a reach of 5; the machinery then shows each WindowScan call the five bytes on
// either side of its range as well, and an item whose "#" lies at the end of one stretch is cut
// by that stretch's scan alone, from bytes the next stretch reads too.
class OverlapRuleSet : public RuleSet {
 public:
  // How far an item, and everything the rules look at to decide on it, may lie from its anchor,
  // in bytes, on either side. Small: a few kibibytes at most.
  virtual std::size_t Reach() const = 0;
  // A scanner for one stretch.
  virtual std::unique_ptr<WindowScan> NewScan() const = 0;

  bool ReadsRawBytes() const final { return true; }
  std::size_t StretchesFor(std::uint64_t length, unsigned threads) const final;
  std::int64_t ScanFeed(TextFeed& feed, std::size_t piece, ResultList& found) const final;
  bool ScanStretches(const StretchJob& job, ResultList& found, std::int64_t& count) const final;
};

}  // namespace quav::detail
