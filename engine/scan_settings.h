// The parameters of one scan and the list of terminators it tries.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quav {

// The six values that steer a scan, read afresh from the front end before each one.
//
//   field        default                range                 meaning
//   SearchWord   "@"                    any, may be empty     text whose occurrences anchor items;
//                                                             empty: the scan finds nothing
//   StartChar    " "                    0 or 1 characters     opens an item, sought backwards from
//                                                             the match; empty is never found
//   MaxBack      40                     any int32 (window:    characters before the match examined
//                                       1..100 when clamped)  for StartChar; below 1: none
//   Terminators  ".com;.net;.it;.org"   any                   up to ten terminators split by ";"
//                                                             (see ExtKeys)
//   MaxAhead     30                     any int32 (window:    length of the window that starts at
//                                       3..100 when clamped)  the match, in which a terminator
//                                                             must lie whole; below 1: empty
//
// Strings are bytes, compared byte for byte and case-sensitively. Bytes outside 0x20..0x7A never
// match, because the loaded text holds none.
struct TScanSettings {
  std::string SearchWord = "@";
  std::string StartChar = " ";
  std::int32_t MaxBack = 40;
  std::string Terminators = ".com;.net;.it;.org";
  std::int32_t MaxAhead = 30;
};

inline constexpr int kMaxKeys = 10;

// The terminators in the order typed. Only the first KeyCount entries are in use; the rest may
// hold strings of an earlier split and are never read.
using KeyArray = std::array<std::string, kMaxKeys>;

struct ExtKeysResult {
  int count = 0;           // entries filled, 0..kMaxKeys: the caller's KeyCount
  bool truncated = false;  // the text held more than kMaxKeys entries; the rest were ignored
};

// Splits `text` at every ";" into `keys`, in order, and returns how many entries it filled.
//   - An empty text gives 0 and leaves `keys` untouched.
//   - Entries are not trimmed: ".com; .net" gives ".com" and " .net".
//   - Empty entries before or between separators are kept (they never match anything):
//     ";.com;;" gives "", ".com", "".
//   - A ";" at the very end adds no entry: ".com;" gives ".com"; ";" alone gives "".
//   - Only the first kMaxKeys entries are stored; `truncated` says there were more.
ExtKeysResult ExtKeys(std::string_view text, KeyArray& keys);

// The delimited-string rules of one scan as one value, made once from the settings: SearchWord,
// StartChar, MaxBack and MaxAhead and the terminators, their count clamped to 0..kMaxKeys here and
// nowhere else. Every layer that applies these rules is handed it whole.
class DelimitedRules {
 public:
  // The first `keyCount` entries of `keys` as the terminators; the Terminators text itself is not
  // read.
  DelimitedRules(const TScanSettings& settings, const KeyArray& keys, int keyCount);
  // The terminators that ExtKeys splits from settings.Terminators.
  explicit DelimitedRules(const TScanSettings& settings = {});

  const TScanSettings& settings() const { return settings_; }
  const KeyArray& keys() const { return keys_; }
  int keyCount() const { return keyCount_; }

 private:
  TScanSettings settings_;
  KeyArray keys_;
  int keyCount_ = 0;
};

// Reads a number for MaxBack or MaxAhead as both front ends take it: whole decimal digits with at
// most one leading sign, fitting in 32 bits. "42", "-5" and "+7" are numbers; "", "1.5", "0x10",
// "+-3", " 4" and "2147483648" are not (nullopt).
std::optional<std::int32_t> ParseWholeNumber(std::string_view text);

}  // namespace quav
