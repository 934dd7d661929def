// The text of a part whose charset the mail does not tell, read as mail readers read it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "engine/internal/utf16.h"
#include "engine/stream_scan.h"

namespace quav::mail {

// Reads `inner`, the decoded bytes of a part that names no charset, names us-ascii yet holds
// 8-bit bytes, or names one that cannot be converted, as UTF-8:
// - a text that begins with a UTF-16 byte order mark is UTF-16 in the order it tells (Windows'
//   "Unicode" text attached as it was saved), the mark left out; a broken character gives the
//   byte 0xFF, as a UTF-16 file does;
// - any other text is taken as UTF-8 where it is valid UTF-8 (a UTF-8 byte order mark at the
//   start left out), and each byte that is not part of a valid UTF-8 character is read as
//   windows-1252 (a superset of Latin-1), the charset mail that does not say its own is most
//   often in. Deciding byte by byte keeps memory bounded and reads a text that mixes the two (a
//   UTF-8 signature under Latin-1 quoted text) as both.
class GuessedText : public ByteSource {
 public:
  explicit GuessedText(ByteSource& inner) : inner_(inner) {}
  std::size_t Read(char* buffer, std::size_t size) override;

 private:
  // Reads the first bytes, which tell UTF-16 from the rest.
  void Start();
  // Turns the bytes of `raw_` from `at` on into `out_`, keeping a character cut by their end.
  void Convert(bool atEnd);

  ByteSource& inner_;
  bool started_ = false;
  bool ended_ = false;
  std::optional<detail::Utf16Decoder> utf16_;
  std::string raw_;  // bytes read and not yet converted
  std::string out_;
  std::size_t at_ = 0;  // of out_, given so far
};

}  // namespace quav::mail
