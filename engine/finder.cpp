#include "engine/finder.h"

#include <cstring>

namespace quav {

std::size_t Finder::Find(std::string_view text, std::size_t pos) const {
  const std::size_t m = needle_.size();
  if (m == 0 || pos >= text.size() || text.size() - pos < m) return npos;
  const char* begin = text.data() + pos;
  const std::size_t length = text.size() - pos;
  const void* hit;
  // memchr is much faster than a general search for a single byte, which is the usual case.
  if (m == 1) {
    hit = std::memchr(begin, needle_[0], length);
  } else {
    hit = memmem(begin, length, needle_.data(), m);
  }
  return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

}  // namespace quav
