// The address rules over a text that arrives in pieces, or over one stretch of a text that
// several threads share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/addresses/address_rules.h"

namespace quav::addresses {

// Feeds a text piece by piece and hands every address of it to a sink, in the order of the
// text. Keeps only the bytes that later "@"s can still look back to (kLookBack) and those that
// earlier ones still wait for (kLookAhead), so its memory is bounded by the largest piece.
//
// For a stretch of a text, construct it with the offset of the first byte it will be fed within
// the whole text and the stretch [from, to) whose "@"s it reports: feed it from kLookBack before
// `from` (or the text's start) to kLookAhead after `to` (or the text's end), and each address of
// the whole text is reported by exactly one of the stretches that cover it.
//
// Example: Feed("Mail <a@exam"), Feed("ple.org>\n"), Finish() hands "a@example.org" to the sink.
class AddressStream {
 public:
  static constexpr std::uint64_t kToEnd = ~std::uint64_t{0};

  AddressStream() = default;
  AddressStream(std::uint64_t fedFrom, std::uint64_t from, std::uint64_t to)
      : base_(fedFrom), from_(from), to_(to) {}

  // `sink(std::string_view item)` is called for each address decided by this piece.
  template <typename Sink>
  void Feed(std::string_view piece, Sink&& sink) {
    text_.append(piece);
    Decide(false, sink);
  }
  template <typename Sink>
  void Finish(Sink&& sink) {
    Decide(true, sink);
    text_.clear();
  }

 private:
  template <typename Sink>
  void Decide(bool final, Sink& sink) {
    const std::uint64_t end = base_ + text_.size();
    std::uint64_t limit = std::min(end, to_);
    if (!final) limit = std::min(limit, end > kLookAhead ? end - kLookAhead : 0);
    std::uint64_t next = std::max(next_, from_);
    while (next < limit) {
      const void* hit = std::memchr(text_.data() + (next - base_), '@', limit - next);
      if (hit == nullptr) break;
      const std::uint64_t at =
          base_ + static_cast<std::uint64_t>(static_cast<const char*>(hit) - text_.data());
      if (finder_.At(text_, at - base_, item_)) sink(std::string_view(item_));
      next = at + 1;
    }
    next_ = std::max(next_, limit);
    // Only the look back of the "@"s still to come is kept.
    const std::uint64_t keep = next_ > kLookBack ? next_ - kLookBack : 0;
    if (keep > base_) {
      text_.erase(0, keep - base_);
      base_ = keep;
    }
  }

  AddressFinder finder_;
  std::string text_;
  std::string item_;
  std::uint64_t base_ = 0;  // where text_ begins in the whole text
  std::uint64_t next_ = 0;  // the "@"s before it are decided
  std::uint64_t from_ = 0;
  std::uint64_t to_ = kToEnd;
};

}  // namespace quav::addresses
