// The scan that cuts items out of the flattened text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "engine/result_list.h"
#include "engine/scan_settings.h"

namespace quav {

// Receives each item the moment it is cut. The view is valid only during the call.
using ItemSink = std::function<void(std::string_view item)>;

// Walks `workText` from left to right and hands every item to `sink`, in the order found;
// returns how many items it handed on (duplicates included). Uses SearchWord, StartChar, MaxBack
// and MaxAhead of `settings` and the first `keyCount` entries of `keys` (see ExtKeys); the
// Terminators text itself is not read.
//
// Each pass works on the tail of the text that earlier passes left, and never looks before it:
//  1. Find the first occurrence of SearchWord in the tail (none, or an empty word: the scan ends).
//  2. Look back from the character before the match, at most MaxBack characters, for StartChar.
//  3. In the MaxAhead characters that begin at the match, take the first of keys[0], keys[1], ...
//     that occurs there whole (the earliest in the list wins, not the nearest).
//  4. No terminator, or no start: the tail starts again one character after the match's first.
//  5. Otherwise the item runs from the start character to the terminator's end, trimmed of spaces
//     at both ends (so a space start character is not part of it). The tail starts again at
//     start + length of the trimmed item, and always at least one character further on.
// A space StartChar that is missing before the very first match of the text, where the look back
// reached the text's first character (or the match is at it), opens the item at that first
// character: an address at the start of a file is found.
//
// Example, defaults: " a mario@example.org y info@example.com z" gives "mario@example.org" and
// "info@example.com". The cost is linear in the text's length for every setting, search words and
// terminators that overlap themselves (such as "aaaa" in a run of a's) included.
std::int64_t ScanOccurrences(std::string_view workText, const DelimitedRules& rules,
                             const ItemSink& sink);

// The same scan with `list` as the sink: every item is added to it, and the count returned.
// (The scan of a file on several threads is the streaming scan's, see stream_scan.h.)
std::int64_t ScanOccurrences(std::string_view workText, const DelimitedRules& rules,
                             ResultList& list);

// The two above with the rules made here: DelimitedRules(settings, keys, keyCount).
std::int64_t ScanOccurrences(std::string_view workText, const TScanSettings& settings,
                             const KeyArray& keys, int keyCount, const ItemSink& sink);

std::int64_t ScanOccurrences(std::string_view workText, const TScanSettings& settings,
                             const KeyArray& keys, int keyCount, ResultList& list);

}  // namespace quav
