/*
 * Gives the bytes of `inner_` as UTF-8: Start checks the first three bytes for a byte order mark,
 * Read pulls chunks into `raw_`, and Convert turns them into `out_`, either through the UTF-16
 * decoder or byte by byte, keeping valid UTF-8 and reading every other byte as windows-1252. Read
 * calls Start once, before anything is converted.
 */
#include "mail/guessed_text.h"

#include <algorithm>
#include <cstring>

#include "engine/utf8.h"

namespace quav::mail {
namespace {

// windows-1252 from 0x80 to 0x9F; its five unassigned bytes are the C1 controls Latin-1 has there.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Takes only bytes from 0x80 on, since ASCII is copied before; 0x80 gives U+20AC, three bytes E2
// 82 AC.
void PutWindows1252(unsigned char byte, std::string& out) {
  const char16_t cp = byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte;
  if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

}  // namespace

void GuessedText::Start() {
  started_ = true;
  char head[3];
  std::size_t got = 0;
  // A read may give fewer bytes than asked, so it is repeated until three or the end.
  while (got < sizeof head) {
    const std::size_t n = inner_.Read(head + got, sizeof head - got);
    if (n == 0) break;
    got += n;
  }
  const detail::ByteOrderMark mark = detail::FindByteOrderMark({head, got});
  if (mark.utf16) utf16_.emplace(mark.order, detail::Utf16Decoder::Target::kUtf8);
  raw_.assign(head + mark.length, got - mark.length);
  // Fewer than three bytes means the input has already ended.
  ended_ = got < sizeof head;
}

void GuessedText::Convert(bool atEnd) {
  if (utf16_) {
    utf16_->Decode(raw_.data(), raw_.size(), out_);
    if (atEnd) utf16_->Finish(out_);
    raw_.clear();
    return;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(raw_.data());
  const std::size_t n = raw_.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, most of any text, are copied whole.
    const std::size_t ascii = static_cast<std::size_t>(
        std::find_if(s + i, s + n, [](unsigned char c) { return c >= 0x80; }) - (s + i));
    out_.append(raw_, i, ascii);
    i += ascii;
    if (i == n) break;
    const int length = Utf8Length(s + i, n - i);
    // The bytes from `i` stay in `raw_` (erased only up to `i`) and are tried again with the next
    // chunk; at the end they are read as windows-1252.
    if (length < 0 && !atEnd) break;  // a character the next bytes may complete
    if (length > 0) {
      out_.append(raw_, i, static_cast<std::size_t>(length));
      i += static_cast<std::size_t>(length);
    } else {
      PutWindows1252(s[i], out_);
      ++i;
    }
  }
  raw_.erase(0, i);
}

std::size_t GuessedText::Read(char* buffer, std::size_t size) {
  if (!started_) Start();
  // A chunk may convert to nothing when all of it waits for more bytes, so reading goes on.
  while (at_ == out_.size()) {
    out_.clear();
    at_ = 0;
    // Returns 0 only once the input has ended and every byte is converted.
    if (ended_ && raw_.empty()) return 0;
    if (!ended_) {
      char chunk[16384];
      const std::size_t got = inner_.Read(chunk, sizeof chunk);
      if (got == 0) {
        ended_ = true;
      } else {
        raw_.append(chunk, got);
      }
    }
    Convert(ended_);
  }
  const std::size_t n = std::min(size, out_.size() - at_);
  std::memcpy(buffer, out_.data() + at_, n);
  at_ += n;
  return n;
}

}  // namespace quav::mail
