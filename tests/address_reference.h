// A deliberately plain statement of the address rules, written straight from them with no care
// for speed: the whole text decoded into characters first, each "@" then judged on characters,
// the public suffix list asked afresh every time. The address tests compare the engine with it.
#pragma once

#include <string>
#include <vector>

namespace quav::plain {

// Every address of `text`, in the order of their "@"s.
std::vector<std::string> Addresses(const std::string& text);

}  // namespace quav::plain
