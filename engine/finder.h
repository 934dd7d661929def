// Finding a fixed byte string in a text, the building block of the scanner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quav {

class Finder {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  explicit Finder(std::string needle) : needle_(std::move(needle)) {}

  // Position of the first occurrence of the needle that starts at or after `begin` and ends at or
  // before `end` (end <= text.size()), or npos. An empty needle is never found.
  // Example: Finder(".com").FindIn("a.com.com", 2, 9) == 5; FindIn("a.com.com", 2, 8) == npos.
  std::size_t FindIn(std::string_view text, std::size_t begin, std::size_t end) const;

  // The same up to the end of the text.
  std::size_t Find(std::string_view text, std::size_t begin) const {
    return FindIn(text, begin, text.size());
  }

  std::size_t size() const { return needle_.size(); }
  bool empty() const { return needle_.empty(); }

 private:
  std::string needle_;
};

}  // namespace quav
