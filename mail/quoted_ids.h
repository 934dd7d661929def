// Lines of a text that quote the identifiers of a message, left out of the mail reader's texts.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "engine/stream_scan.h"

namespace quav::mail {

// Reads `inner` with every line that quotes a header naming a message (Message-ID, Resent- and
// Original-Message-ID, In-Reply-To, References, Content-ID, Original-Envelope-ID), as a delivery
// report or a forwarded message's text quotes them ("  Message-id: <id@host>", "> References:
// <a@b>"), made spaces, the line break kept; so are the lines right after such a line that go on
// with "<" (a folded References). Every other byte is given as it is. Whether a line is such a line
// is known within its first 64 bytes, so memory stays bounded by what `inner` gives at a time.
class QuotedIds : public ByteSource {
 public:
  explicit QuotedIds(ByteSource& inner)
      : inner_(inner), chunk_(std::make_unique_for_overwrite<char[]>(kChunk)) {}
  std::size_t Read(char* buffer, std::size_t size) override;

 private:
  enum class State { kStart, kPass, kBlank };
  // Decides the line whose first bytes are `pending_`, if they suffice.
  void Process(std::string_view bytes);

  // A message has a few texts and an mbox many messages: the chunk is not cleared before use,
  // which would cost more than reading a short part.
  static constexpr std::size_t kChunk = std::size_t{64} << 10;
  ByteSource& inner_;
  std::unique_ptr<char[]> chunk_;
  std::string out_;
  std::size_t at_ = 0;
  std::string pending_;  // the start of a line not yet decided
  State state_ = State::kStart;
  bool afterId_ = false;  // the line before was an identifier's
  bool done_ = false;
};

// `value` of a Received header without its "id" clause, the name of the message in a mail
// system's queue, often written like an address ("id <0GK500B01@mail.example.com>").
std::string WithoutQueueIds(std::string_view value);

}  // namespace quav::mail
