// A deliberately plain loader and scanner, written straight from the rules with no care for speed:
// lines read one at a time, the tail of the text copied after every pass, every window searched
// afresh. The differential test compares the engine with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/scan_settings.h"

namespace quav::plain {

// The flattened text of the raw file bytes.
std::string Load(const std::string& fileBytes);

// The items in the order found.
std::vector<std::string> Scan(std::string workText, const TScanSettings& settings,
                              const KeyArray& keys, int keyCount);

}  // namespace quav::plain
