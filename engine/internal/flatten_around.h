// Flattening only the neighbourhoods of a one-byte search word, for the streaming scan. Internal to
// the engine.
//
// A pass reads the text only around an occurrence of the search word: back to the start character
// (at most MaxBack characters) and ahead through the window (MaxAhead characters). For a one-byte
// word that is printable and no space, every copy of it in the flattened text is a copy of the same
// raw byte, so its occurrences can be found in the raw bytes, and only the text each one needs is
// flattened. The rest is looked at just enough to count the characters it would flatten to, so
// that positions stay those of the whole flattened text, and to find an end-of-text mark.
//
// What the chain is given instead of the flattened text: the neighbourhoods, each one exactly as
// the whole text flattens there (those that touch or overlap run together; each may run on a
// little past what it needs, as far as one step of the flattening goes), with a NUL byte between
// two that are apart. A NUL is never in the flattened text, so it can be no start character,
// search word or terminator, and no pass reaches it: a pass looks back from an occurrence no
// further than its neighbourhood begins (at the nearest start character, which the look back finds
// first, or MaxBack characters back), and ahead no further than it ends, and the tail a pass
// leaves lies inside its neighbourhood. So every pass gives what it gives on the whole text.
//
// Example, with the defaults: in "Write to a@b.it", then a thousand characters without a "@",
// then " or c@d.org", the chain is given " a@b.it" and some characters after it, a NUL, then
// " c@d.org"; the map says where the space before "c" stands in the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/internal/flatten.h"
#include "engine/internal/test_switches.h"

namespace quav::detail {

// Where the neighbourhoods given to a chain stand in the whole flattened text. Positions count from
// the feed's first byte: "given" ones in what the chain was given, "whole" ones in the flattened
// text. Both are asked of positions that never move back.
class PositionMap {
 public:
  // A neighbourhood begins at `given` (just after its NUL) and stands for `whole` on.
  void Add(std::uint64_t given, std::uint64_t whole) { entries_.push_back({given, whole}); }

  // The whole-text position of a given one. A NUL stands for where the neighbourhood before it
  // ends. Asked of every item: the last neighbourhood, where the chain usually is, answers in
  // place.
  std::uint64_t WholeOf(std::uint64_t given) {
    if (head_ + 1 == entries_.size()) {
      const Entry& e = entries_[head_];
      return given >= e.given ? e.whole + (given - e.given) : e.whole;
    }
    return WholeOfEarlier(given);
  }
  // The first given position whose whole-text position is `whole` or more, or an earlier one:
  // what a chain that wants to hear of every pass from `whole` on must watch from.
  std::uint64_t GivenFrom(std::uint64_t whole) {
    if (watched_ + 1 == entries_.size() && watched_ >= head_ && whole > entries_[watched_].whole) {
      const Entry& e = entries_[watched_];
      const std::uint64_t beyond = whole - e.whole;
      return beyond > ~std::uint64_t{0} - e.given ? ~std::uint64_t{0} : e.given + beyond;
    }
    return GivenFromEarlier(whole);
  }

  // How many entries it holds, and back to that many: what undoes a piece read in vain.
  std::size_t Entries() const { return entries_.size(); }
  void Truncate(std::size_t entries);

 private:
  std::uint64_t WholeOfEarlier(std::uint64_t given);
  std::uint64_t GivenFromEarlier(std::uint64_t whole);

  struct Entry {
    std::uint64_t given;
    std::uint64_t whole;
  };
  std::vector<Entry> entries_{{0, 0}};
  std::size_t head_ = 0;     // the entry of the last position asked for by WholeOf
  std::size_t watched_ = 0;  // the entry of the last position asked for by GivenFrom
};

// The limits of the neighbourhoods this flattening serves; windows beyond them flatten whole.
inline constexpr std::int64_t kAroundMaxWindow = 4096;

// Flattens a text piece by piece as the chain needs it around `byte` (see above).
class AroundFlattener {
 public:
  // `back`, `ahead`: how many characters before an occurrence, and from it on, a pass may read
  // (each at most kAroundMaxWindow + 1); the look back goes no further than the nearest
  // `startChar` (a character of the flattened text, 0x20 to 0x7A). `positions`: keeps the map of
  // positions, for a chain that is asked where its passes begin.
  AroundFlattener(char byte, char startChar, std::size_t back, std::size_t ahead, bool positions);

  // The most bytes Piece writes beyond the raw bytes it is given.
  std::size_t Extra() const { return back_ + 1; }

  // Takes the next `size` raw bytes of the text at `in` and writes what the chain is given of
  // them to `out` (room for size + Extra() bytes, apart from `in`); returns its length. `state` is
  // the flattening's, as FlattenPiece keeps it; with `marks`, lists where the byte stands in what
  // was written.
  std::size_t Piece(char* out, const char* in, std::size_t size, FlattenState& state,
                    const ByteMarks* marks);

  // Where it stands between two pieces, so that a piece read in vain can be taken back.
  struct Saved {
    std::uint64_t whole, written, until, given;
    bool wholePieces;
    std::size_t entries;
    std::string history;
  };
  Saved Save() const {
    return {whole_, written_, until_, given_, whole_pieces_, map_.Entries(), history_};
  }
  void Restore(Saved saved) {
    whole_ = saved.whole;
    written_ = saved.written;
    until_ = saved.until;
    given_ = saved.given;
    whole_pieces_ = saved.wholePieces;
    map_.Truncate(saved.entries);
    history_ = std::move(saved.history);
  }

  // The length of the whole text flattened so far.
  std::uint64_t WholeLength() const { return whole_; }
  PositionMap& map() { return map_; }

 private:
  // Neighbourhoods only, for Piece.
  std::size_t Sparse(char* out, const unsigned char* in, std::size_t size, FlattenState& state,
                     const ByteMarks* marks);
  // Starts a neighbourhood for the occurrence at in[at], whole-text position `occurrence`,
  // reaching back at most to whole-text position `from`: writes the NUL before it if it stands
  // apart, and the characters of it from earlier pieces, to out[w] on, and returns where its raw
  // bytes in this piece begin (written_ is then where they stand in the whole text).
  std::size_t Open(char* out, std::size_t& w, const unsigned char* in, std::size_t at,
                   std::uint64_t from, std::uint64_t occurrence, FlattenState& state);
  // The line breaks among the 16 bytes at `in`, as a mask, and in `starts` those that flatten to
  // the start character (0xFFFF: look byte by byte).
  unsigned Marks16(const unsigned char* in, unsigned& starts) const;
  // A place from which `need` more characters of the text have been passed from in[r] on (a few
  // bytes beyond, at most 15), or `limit`.
  std::size_t Reach(const unsigned char* in, std::size_t r, std::size_t limit,
                    std::uint64_t need) const;
  void KeepHistory(const char* in, std::size_t size);

  // Pieces are flattened whole once the neighbourhoods cover more than this share of one.
  struct Share {
    std::size_t numerator, denominator;
  };
  static constexpr Share kWholeAbove{1, 4};

  char byte_;
  char startChar_;
  std::size_t back_;
  std::size_t ahead_;
  bool positions_;
  std::uint64_t whole_ = 0;    // the whole-text position of the next raw byte
  std::uint64_t written_ = 0;  // the whole-text position where the output so far ends
  std::uint64_t until_ = 0;    // the neighbourhood open goes on to here at least
  std::uint64_t given_ = 0;    // bytes given so far
  // At the start of the current piece: where it stands, and whether it begins a line.
  std::uint64_t pieceWhole_ = 0;
  bool pieceLineStart_ = true;
  std::string history_;  // the last `back_` flattened characters before the current piece
  std::string spare_;
  PositionMap map_;
  bool whole_pieces_ = false;  // flattening whole pieces, for a text dense with occurrences
  FlattenChoice choice_;
};

// The offset of the first copy of `byte` in in[0, size), or of the first end-of-text mark that
// begins a line, or `size`; adds the line breaks (CR, LF) before it to `breaks`. `lineStart` tells
// whether in[0] begins a line. Exposed for tests.
std::size_t FindInRaw(const char* in, std::size_t size, char byte, bool lineStart,
                      std::size_t& breaks);

}  // namespace quav::detail
