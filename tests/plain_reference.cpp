#include "plain_reference.h"

namespace quav::plain {

std::string Load(const std::string& fileBytes) {
  std::string workText;
  std::size_t at = 0;
  while (at < fileBytes.size()) {
    if (fileBytes[at] == '\x1A') break;  // end-of-file mark at the start of a line
    std::string line;
    while (at < fileBytes.size() && fileBytes[at] != '\n') {
      if (fileBytes[at] != '\r') line += fileBytes[at];
      ++at;
    }
    if (at < fileBytes.size()) ++at;  // the LF
    for (char& c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u > 0x7A) c = ' ';
    }
    workText += line;
  }
  return workText;
}

std::vector<std::string> Scan(std::string text, const TScanSettings& s, const KeyArray& keys,
                              int keyCount) {
  std::vector<std::string> items;
  bool firstPass = true;
  for (;;) {
    // Positions count from 1 at the first character of the current text.
    if (s.SearchWord.empty()) break;
    const auto hit = text.find(s.SearchWord);
    if (hit == std::string::npos) break;
    const std::int64_t from = static_cast<std::int64_t>(hit) + 1;

    std::int64_t start = 0;  // 0: not found
    std::int64_t examined = from;
    for (std::int64_t i = 1; i <= s.MaxBack && from - i >= 1; ++i) {
      examined = from - i;
      if (s.StartChar.size() == 1 && text[from - i - 1] == s.StartChar[0]) {
        start = from - i;
        break;
      }
    }
    // A match at the first character examines nothing but is there as well.
    if (start == 0 && s.StartChar == " " && firstPass && s.MaxBack >= 1 && examined == 1) {
      start = 1;
    }

    std::string window;
    if (s.MaxAhead >= 1) window = text.substr(from - 1, static_cast<std::size_t>(s.MaxAhead));
    std::int64_t pos = 0;
    std::int64_t len = 0;
    for (int k = 0; k < keyCount && k < kMaxKeys; ++k) {
      if (keys[k].empty()) continue;
      const auto at = window.find(keys[k]);
      if (at != std::string::npos) {
        pos = static_cast<std::int64_t>(at) + 1;
        len = static_cast<std::int64_t>(keys[k].size());
        break;
      }
    }
    firstPass = false;
    if (pos == 0 || start == 0) {
      text = text.substr(from);  // the tail from position from + 1
      continue;
    }
    const std::int64_t rawLength = from + pos + len - 1 - start;
    std::string item = text.substr(start - 1, rawLength);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    items.push_back(item);
    std::int64_t next = start + static_cast<std::int64_t>(item.size());
    if (next < 2) next = 2;  // every pass consumes at least one character
    text = text.substr(next - 1);
  }
  return items;
}

}  // namespace quav::plain
