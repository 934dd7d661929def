// Perl's POD (a .pod file, or the POD blocks of Perl code) read as pod2text shows it: formatting
// codes undone, E<...> escapes decoded, the target of an L<text|target> link shown after its
// text. Perl code outside the POD blocks, and verbatim paragraphs, are given as they are.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "inputs/readers.h"
#include "inputs/readers/document_support.h"

namespace quav::inputs {
namespace {

using readers::AppendUtf8;
using readers::HasLineStarting;
using readers::LineTransform;

// What E<name> stands for: a number (decimal, 0x hex, 0 octal) or one of the names POD and HTML
// give the characters around an address.
void Escape(std::string_view name, std::string& out) {
  static const std::map<std::string_view, std::string_view> kNames = {
      {"lt", "<"},     {"gt", ">"},    {"verbar", "|"}, {"sol", "/"},    {"quot", "\""},
      {"amp", "&"},    {"apos", "'"},  {"nbsp", " "},   {"laquo", "<"},  {"raquo", ">"},
      {"copy", "(C)"}, {"reg", "(R)"}, {"shy", ""},     {"commat", "@"}, {"period", "."},
  };
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') {
    int base = 10;
    std::size_t at = 0;
    if (name.size() > 1 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
      base = 16;
      at = 2;
    } else if (name.size() > 1 && name[0] == '0') {
      base = 8;
      at = 1;
    }
    char32_t cp = 0;
    for (; at < name.size(); ++at) {
      const char c = name[at];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : 99;
      if (digit >= base || cp > 0x10FFFF) return;
      cp = cp * static_cast<char32_t>(base) + static_cast<char32_t>(digit);
    }
    AppendUtf8(cp, out);
    return;
  }
  const auto found = kNames.find(name);
  if (found != kNames.end()) out += found->second;
}

class PodText : public LineTransform {
 public:
  void Line(std::string_view line, std::string& out) override {
    if (!inPod_) {
      if (line.size() > 1 && line[0] == '=' && IsLetter(line[1]) && line.substr(0, 4) != "=cut") {
        inPod_ = true;
      } else {
        out.append(line);
        out += '\n';
        return;
      }
    }
    if (line.empty() || line.find_first_not_of(" \t") == std::string_view::npos) {
      // A paragraph ends: codes left open end with it.
      Flush(out);
      verbatim_ = false;
      startOfParagraph_ = true;
      out += '\n';
      return;
    }
    if (startOfParagraph_) {
      startOfParagraph_ = false;
      verbatim_ = line[0] == ' ' || line[0] == '\t';
      if (line[0] == '=') {
        if (line.substr(0, 4) == "=cut") {
          inPod_ = false;
          out += '\n';
          return;
        }
        // A command: what follows its name is text (=head1 NAME, =item TEXT).
        std::size_t end = 1;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        const std::string_view command = line.substr(1, end - 1);
        if (command == "begin" || command == "end" || command == "for" || command == "over" ||
            command == "back" || command == "encoding" || command == "pod") {
          startOfParagraph_ = true;  // its paragraph shows nothing, and the next begins at once
          out += '\n';
          return;
        }
        line = line.substr(end);
      }
    }
    if (verbatim_) {
      out.append(line);
      out += '\n';
      return;
    }
    Codes(line, out);
    if (open_.empty())
      out += '\n';
    else
      text_ += ' ';  // a code goes on to the next line
  }
  void End(std::string& out) override { Flush(out); }

 private:
  static constexpr std::size_t kMostOpen = 16;
  static constexpr std::size_t kMostHeld = std::size_t{16} << 10;

  struct Open {
    char code;
    std::size_t angles;  // how many "<" opened it: as many ">" after white space close it
    std::size_t from;    // where its text begins in text_
  };

  static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // Undoes the codes of a line of an ordinary paragraph. What an open code holds is kept in
  // text_ until it closes (a link's text and target are told apart only then); the rest goes
  // to `out` at once.
  void Codes(std::string_view line, std::string& out) {
    std::size_t at = 0;
    while (at < line.size()) {
      const char c = line[at];
      if (c >= 'A' && c <= 'Z' && at + 1 < line.size() && line[at + 1] == '<' &&
          open_.size() < kMostOpen) {
        std::size_t angles = 1;
        while (at + 1 + angles < line.size() && line[at + 1 + angles] == '<') ++angles;
        if (angles > 1 && (at + 1 + angles >= line.size() || line[at + 1 + angles] != ' ')) {
          angles = 1;  // C<<x> is C< with "<x" in it
        }
        open_.push_back({c, angles, text_.size()});
        at += 1 + angles;
        if (angles > 1) {
          while (at < line.size() && line[at] == ' ') ++at;
        }
        continue;
      }
      if (c == '>' && !open_.empty()) {
        const Open& top = open_.back();
        if (top.angles == 1) {
          Close(out);
          ++at;
          continue;
        }
        if (line.substr(at, top.angles) == std::string(top.angles, '>') && !text_.empty() &&
            text_.back() == ' ') {
          while (text_.size() > top.from && text_.back() == ' ') text_.pop_back();
          at += top.angles;
          Close(out);
          continue;
        }
      }
      (open_.empty() ? out : text_) += c;
      ++at;
      if (text_.size() > kMostHeld) Flush(out);
    }
  }

  // Closes the innermost open code.
  void Close(std::string& out) {
    const Open top = open_.back();
    open_.pop_back();
    std::string held = text_.substr(top.from);
    text_.resize(top.from);
    std::string shown;
    switch (top.code) {
      case 'E':
        Escape(held, shown);
        break;
      case 'X':
      case 'Z':
        break;
      case 'L': {
        // L<text|target> shows both; L<name/"section"> and L<target> as they are.
        const std::size_t bar = held.find('|');
        shown = bar == std::string::npos ? held : held.substr(0, bar) + " " + held.substr(bar + 1);
        break;
      }
      default:
        shown = std::move(held);
    }
    (open_.empty() ? out : text_) += shown;
  }

  // Ends the codes still open, giving what they hold as it is.
  void Flush(std::string& out) {
    while (!open_.empty()) Close(out);
    out += text_;
    text_.clear();
  }

  bool inPod_ = false;
  bool startOfParagraph_ = true;
  bool verbatim_ = false;
  std::vector<Open> open_;
  std::string text_;
};

bool LooksLikePod(std::string_view head) {
  for (const std::string_view command :
       {"=pod", "=head1", "=head2", "=encoding", "=over", "=item", "=begin", "=for"}) {
    if (HasLineStarting(head, command)) return true;
  }
  const std::string_view first = head.substr(0, head.find('\n'));
  return (first.substr(0, 2) == "#!" && first.find("perl") != std::string_view::npos) ||
         HasLineStarting(head, "package ") || HasLineStarting(head, "use strict;");
}

class Pod : public Reader {
 public:
  bool Reads(const unsigned char* head, std::size_t got) const override {
    return LooksLikePod(std::string_view(reinterpret_cast<const char*>(head), got));
  }
  std::unique_ptr<Documents> Open(const ReaderInput& input, const InputWants&) const override {
    return readers::Alone(
        std::make_unique<readers::FilteredDocument>(input, std::make_unique<PodText>()));
  }
};

}  // namespace

const Reader& PodReader() {
  static const Pod reader;
  return reader;
}

}  // namespace quav::inputs
