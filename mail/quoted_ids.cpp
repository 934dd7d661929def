/*
 * Blanks out quoted identifier header lines in a byte stream, and strips queue ids from Received
 * values. Read pulls chunks of up to kChunk bytes from the inner source and hands each to Process.
 * Process copies decided bytes into out_ and keeps the undecided start of a line in pending_, and
 * Read then serves out_ from at_. The line state, pending_ and afterId_ carry over between chunks,
 * so a line split across two inner reads is judged as if it were whole.
 */
#include "mail/quoted_ids.h"

#include <algorithm>
#include <cstring>

namespace quav::mail {
namespace {

// A line whose first 64 bytes are only blanks and '>' is decided as not an identifier's, which
// keeps pending_ short.
constexpr std::size_t kDecidedWithin = 64;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Whether `text` begins with `start`, in any case.
bool StartsWithName(std::string_view text, std::string_view start) {
  return text.size() >= start.size() &&
         std::equal(start.begin(), start.end(), text.begin(),
                    [](char a, char b) { return (a | 0x20) == (b | 0x20); });
}

enum class Verdict { kUndecided, kId, kOther };

// Whether the line that begins with `start` quotes an identifier header; `afterId`: the line
// before did, and a line that goes on with "<" goes on with it.
Verdict Judge(std::string_view start, bool afterId) {
  static constexpr std::string_view kNames[] = {
      "message-id:", "resent-message-id:", "original-message-id:", "in-reply-to:",
      "references:", "content-id:",        "original-envelope-id:"};
  // Skips the quoting, that is blanks and '>' marks, as in "> > References:".
  std::size_t i = 0;
  while (i < start.size() && (IsBlank(start[i]) || start[i] == '>')) ++i;
  const std::string_view rest = start.substr(i);
  if (rest.empty()) return start.size() < kDecidedWithin ? Verdict::kUndecided : Verdict::kOther;
  // A continuation needs some leading blank or '>' (i > 0): "<a@b>" at the very start of a line is
  // judged by the names like any other line.
  if (afterId && i > 0 && rest[0] == '<') return Verdict::kId;
  bool undecided = false;
  for (std::string_view name : kNames) {
    if (StartsWithName(rest, name)) return Verdict::kId;
    // A start that is a prefix of a longer name, such as "  Refer", may still become that name, so
    // the line waits for more bytes.
    if (rest.size() < name.size() && StartsWithName(name, rest)) undecided = true;
  }
  return undecided ? Verdict::kUndecided : Verdict::kOther;
}

}  // namespace

void QuotedIds::Process(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (state_ == State::kPass) {
      const void* end = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
      const std::size_t stop =
          end != nullptr
              ? static_cast<std::size_t>(static_cast<const char*>(end) - bytes.data()) + 1
              : bytes.size();
      out_.append(bytes.data() + i, stop - i);
      if (end != nullptr) state_ = State::kStart;
      i = stop;
      continue;
    }
    const char c = bytes[i++];
    if (state_ == State::kBlank) {
      // Everything after an identifier line's start becomes spaces up to its line break, so the
      // text keeps its length and its lines.
      out_ += c == '\n' ? '\n' : ' ';
      if (c == '\n') state_ = State::kStart;
      continue;
    }
    pending_ += c;
    // A line break ends the line: a start still undecided then is judged not an identifier's, even
    // if it was a prefix of a name.
    const Verdict verdict = c == '\n' ? Verdict::kOther : Judge(pending_, afterId_);
    if (verdict == Verdict::kUndecided) continue;
    if (verdict == Verdict::kId) {
      // The judged start is replaced by as many spaces.
      out_.append(pending_.size(), ' ');
      state_ = State::kBlank;
    } else {
      out_ += pending_;
      state_ = c == '\n' ? State::kStart : State::kPass;
    }
    // Only an identifier line lets the next line continue it with "<".
    afterId_ = verdict == Verdict::kId;
    pending_.clear();
  }
}

std::size_t QuotedIds::Read(char* buffer, std::size_t size) {
  // Loops because one inner chunk may yield no output when all of it is still pending in an
  // undecided line start.
  while (at_ == out_.size() && !done_) {
    out_.clear();
    at_ = 0;
    const std::size_t got = inner_.Read(chunk_.get(), kChunk);
    if (got == 0) {
      done_ = true;
      // At the end of input an undecided line start is given unchanged.
      out_ += pending_;
      pending_.clear();
    } else {
      Process(std::string_view(chunk_.get(), got));
    }
  }
  const std::size_t n = std::min(size, out_.size() - at_);
  std::memcpy(buffer, out_.data() + at_, n);
  at_ += n;
  return n;
}

std::string WithoutQueueIds(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    // Matches "id" in any case as a whole word: at the start or after a blank, and followed by a
    // blank. For example, "by mx id <0GK5@x>; Mon" gives "by mx id ; Mon", because "id " is kept
    // and the next blanks and the token up to a blank or ';' are dropped.
    const bool word = (i == 0 || IsBlank(value[i - 1])) && i + 2 < value.size() &&
                      (value[i] | 0x20) == 'i' && (value[i + 1] | 0x20) == 'd' &&
                      IsBlank(value[i + 2]);
    if (!word) {
      out += value[i++];
      continue;
    }
    out.append(value.data() + i, 3);
    i += 3;
    while (i < value.size() && IsBlank(value[i])) ++i;
    while (i < value.size() && !IsBlank(value[i]) && value[i] != ';') ++i;
  }
  return out;
}

}  // namespace quav::mail
