#include "mail/html_text.h"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "engine/utf8.h"
#include "mail/html_links.h"

namespace quav::mail {
namespace {

// Elements that begin and end a block of text as a reader sees it: a line break there keeps the
// text of two cells or paragraphs from running into one line.
bool IsBlock(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {
      "address", "article", "aside", "blockquote", "body", "br", "caption", "dd", "div", "dl", "dt",
      "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
      "head", "header", "hr", "html", "li", "main", "nav", "ol", "option", "p", "pre", "section",
      "table", "tbody", "td", "tfoot", "th", "thead", "title", "tr", "ul",
      // Their text is no text of the page's, and must not run into what follows.
      "script", "style"};
  return std::find(std::begin(kBlocks), std::end(kBlocks), name) != std::end(kBlocks);
}

// Elements that hold nothing and have no end tag.
bool IsVoid(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area",  "base",   "br",    "col",  "embed",
                                               "hr",    "img",    "input", "link", "meta",
                                               "param", "source", "track", "wbr"};
  return std::find(std::begin(kVoid), std::end(kVoid), name) != std::end(kVoid);
}

// Chunks of HTML read at a time.
constexpr std::size_t kChunk = std::size_t{64} << 10;
// A tag, a declaration or a character reference longer than this is none: its "<" or "&" is
// text, so that what is kept of an unfinished one stays bounded.
constexpr std::size_t kMostTag = std::size_t{64} << 10;
constexpr std::size_t kMostReference = 40;

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
  return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The named character references of HTML 4 (amp, lt, eacute ...), as libxml2 knows them.
const std::unordered_map<std::string, char32_t>& NamedReferences() {
  static const std::unordered_map<std::string, char32_t> names = [] {
    std::unordered_map<std::string, char32_t> all;
    // Their code points all stand below U+2700 (the last is diams, U+2666).
    for (unsigned int cp = 1; cp < 0x2700; ++cp) {
      if (const htmlEntityDesc* entity = htmlEntityValueLookup(cp)) {
        all.emplace(reinterpret_cast<const char*>(entity->name), entity->value);
      }
    }
    return all;
  }();
  return names;
}

// What a character reference at text[0] ("&...") stands for: how many bytes it takes (0: it may
// go on past the end of `text`, and more is to come; 1 when it is none, and the "&" is text),
// and its UTF-8 (empty for a reference to no character).
struct Reference {
  std::size_t length;
  std::string utf8;
};
Reference ReadReference(std::string_view text, bool last) {
  std::size_t i = 1;
  const std::size_t n = std::min(text.size(), kMostReference);
  const bool incomplete = !last && text.size() < kMostReference;
  if (i < n && text[i] == '#') {
    const bool hex = i + 1 < n && (text[i + 1] | 0x20) == 'x';
    i += hex ? 2 : 1;
    const std::size_t digits = i;
    char32_t value = 0;
    for (; i < n && (hex ? IsHexDigit(text[i]) : IsDigit(text[i])); ++i) {
      const char c = static_cast<char>(text[i] | 0x20);
      const char32_t digit = IsDigit(text[i]) ? text[i] - '0' : c - 'a' + 10;
      value = std::min<char32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
    }
    if (i == n && incomplete) return {0, {}};
    if (i == digits) {
      // "&#" with no digit is a reference to nothing, as libxml2 takes it.
      return {i + (i < n && text[i] == ';' ? 1 : 0), {}};
    }
    if (i < n && text[i] == ';') ++i;
    std::string utf8;
    // A reference to no character (0, a surrogate, past U+10FFFF) gives nothing.
    if (value != 0 && value < 0x110000 && (value < 0xD800 || value > 0xDFFF)) {
      AppendUtf8(value, utf8);
    }
    return {i, utf8};
  }
  while (i < n && (IsLetter(text[i]) || IsDigit(text[i]))) ++i;
  if (i == n && incomplete) return {0, {}};
  if (i == 1 || i >= n || text[i] != ';') return {1, {}};
  const auto found = NamedReferences().find(std::string(text.substr(1, i - 1)));
  if (found == NamedReferences().end()) return {1, {}};
  std::string utf8;
  AppendUtf8(found->second, utf8);
  return {i + 1, utf8};
}

// The value of an attribute, its character references decoded.
std::string AttributeValue(std::string_view raw) {
  std::string value;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t amp = raw.find('&', at);
    value.append(raw.substr(at, std::min(amp, raw.size()) - at));
    if (amp == std::string_view::npos) break;
    const Reference reference = ReadReference(raw.substr(amp), true);
    if (reference.length == 1) value += '&';
    value += reference.utf8;
    at = amp + reference.length;
  }
  return value;
}

// Where the tag that text[0] ("<name ...") begins ends, past its ">" (npos: not within `text`),
// its attributes read on the way: `values` gets the value of each that has one.
std::size_t ReadTag(std::string_view text, std::string& name, std::vector<std::string>& values,
                    bool& selfClosing) {
  std::size_t at = 1;
  while (at < text.size() && !IsSpace(text[at]) && text[at] != '>' && text[at] != '/') ++at;
  name.assign(text.substr(1, at - 1));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  values.clear();
  selfClosing = false;
  for (;;) {
    while (at < text.size() && (IsSpace(text[at]) || text[at] == '/')) {
      selfClosing = text[at] == '/';
      ++at;
    }
    if (at >= text.size()) return std::string_view::npos;
    if (text[at] == '>') return at + 1;
    selfClosing = false;
    while (at < text.size() && !IsSpace(text[at]) && text[at] != '=' && text[at] != '>' &&
           text[at] != '/') {
      ++at;  // the attribute's name
    }
    while (at < text.size() && IsSpace(text[at])) ++at;
    if (at >= text.size()) return std::string_view::npos;
    if (text[at] != '=') continue;
    ++at;
    while (at < text.size() && IsSpace(text[at])) ++at;
    if (at >= text.size()) return std::string_view::npos;
    std::size_t begin = at;
    std::size_t end;
    if (text[at] == '"' || text[at] == '\'') {
      end = text.find(text[at], at + 1);
      if (end == std::string_view::npos) return end;
      ++begin;
      at = end + 1;
    } else {
      while (at < text.size() && !IsSpace(text[at]) && text[at] != '>') ++at;
      end = at;
    }
    values.push_back(AttributeValue(text.substr(begin, end - begin)));
  }
}

}  // namespace

struct HtmlText::Parser {
  explicit Parser(std::string& text) : out(&text), links(text) {}

  std::string* out;
  // Not cleared before use: most parts are far shorter than a chunk.
  std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(kChunk);
  std::string pending;  // the input not yet read: a tag, a reference or a comment cut short
  std::string raw;      // inside script or style, whose text ends only at its end tag: its name
  bool inComment = false;
  HtmlLinks links;
  std::string name;  // of the tag being read
  std::vector<std::string> values;

  void Characters(std::string_view piece) { links.Text(piece); }

  void Start(bool selfClosing) {
    if (IsBlock(name)) *out += '\n';
    const bool anchor = name == "a";
    if (anchor) links.EndLink();
    for (const std::string& value : values) links.Attribute(value, anchor);
    if (selfClosing || IsVoid(name)) {
      End();
    } else if (name == "script" || name == "style") {
      raw = name;
    }
  }
  void End() {
    if (name == "a") links.EndLink();
    if (IsBlock(name)) *out += '\n';
  }

  // Reads `text` as far as it can be read now: all of it when it is the `last` of the input;
  // returns how far.
  std::size_t Consume(std::string_view text, bool last) {
    std::size_t at = 0;
    while (at < text.size()) {
      if (inComment) {
        const std::size_t end = text.find("-->", at);
        if (end == std::string_view::npos) {
          // Only the last two bytes may begin the end of it.
          return last ? text.size()
                      : std::max(at, text.size() - std::min<std::size_t>(2, text.size()));
        }
        inComment = false;
        at = end + 3;
        continue;
      }
      if (!raw.empty()) {
        const std::size_t end = FindEndTag(text, at);
        if (end == std::string_view::npos) {
          const std::size_t keep = last ? 0 : raw.size() + 1;
          const std::size_t upTo = std::max(at, text.size() - std::min(keep, text.size()));
          Characters(text.substr(at, upTo - at));
          return upTo;
        }
        Characters(text.substr(at, end - at));
        raw.clear();
        at = end;
        continue;
      }
      const std::size_t next = text.find_first_of("<&", at);
      if (next == std::string_view::npos) {
        Characters(text.substr(at));
        return text.size();
      }
      Characters(text.substr(at, next - at));
      at = next;
      const std::size_t used =
          text[at] == '&' ? ReferenceAt(text.substr(at), last) : Markup(text.substr(at), last);
      if (used == 0) return at;  // to be read with what comes next
      at += used;
    }
    return at;
  }

  // Where the end tag of the raw text element begins ("</script" in any case), from `at`.
  std::size_t FindEndTag(std::string_view text, std::size_t at) const {
    for (std::size_t lt; (lt = text.find("</", at)) != std::string_view::npos; at = lt + 1) {
      if (text.size() - lt - 2 >= raw.size() &&
          std::equal(raw.begin(), raw.end(), text.begin() + lt + 2,
                     [](char a, char b) { return a == (b | 0x20); })) {
        return lt;
      }
    }
    return std::string_view::npos;
  }

  std::size_t ReferenceAt(std::string_view text, bool last) {
    const Reference reference = ReadReference(text, last);
    Characters(reference.length == 1 ? std::string_view("&") : reference.utf8);
    return reference.length;
  }

  // A tag, an end tag, a comment or a declaration at text[0] ("<"): the bytes it takes, 0 when
  // it may go on past the end of `text`.
  std::size_t Markup(std::string_view text, bool last) {
    const bool more = !last && text.size() < kMostTag;
    if (text.size() < 2) return more ? 0 : Text("<");
    const char c = text[1];
    if (c == '!' || c == '?') {
      if (text.substr(0, 4) == "<!--") {
        inComment = true;
        return 4;
      }
      if (more && std::string_view("<!--").starts_with(text)) return 0;
      // A declaration (<!DOCTYPE ...>, <![CDATA[ ... ]]>) or a processing instruction: nothing.
      const std::size_t end = text.find('>');
      if (end != std::string_view::npos) return end + 1;
      return more ? 0 : text.size();
    }
    const bool closing = c == '/';
    const std::string_view tag = text.substr(closing ? 1 : 0);
    if (tag.size() < 2) return more ? 0 : Text(closing ? "</" : "<");
    // "</" before what is no name is nothing, a "<" so is text.
    if (!IsLetter(tag[1])) return closing ? 2 : Text("<");
    bool selfClosing = false;
    const std::size_t end = ReadTag(tag, name, values, selfClosing);
    if (end == std::string_view::npos) {
      if (more) return 0;
      return last && text.size() < kMostTag ? text.size() : Text("<");  // cut short: nothing
    }
    if (closing) {
      End();
    } else {
      Start(selfClosing);
    }
    return end + (closing ? 1 : 0);
  }

  std::size_t Text(std::string_view text) {
    Characters(text);
    return text.size();
  }

  // Reads the next chunk of the input, `in`; `last`: the input ends with it.
  void Feed(std::string_view in, bool last) {
    std::string_view text = in;
    if (!pending.empty()) {
      pending.append(in);
      text = pending;
    }
    const std::size_t used = Consume(text, last);
    std::string rest(text.substr(used));
    pending = std::move(rest);
  }
};

HtmlText::HtmlText(ByteSource& inner) : inner_(inner), parser_(std::make_unique<Parser>(out_)) {}

HtmlText::~HtmlText() = default;

std::size_t HtmlText::Read(char* buffer, std::size_t size) {
  while (at_ == out_.size() && !done_) {
    out_.clear();
    at_ = 0;
    std::size_t got = 0;
    for (std::size_t n = 1; got < kChunk && n != 0;) {
      n = inner_.Read(parser_->chunk.get() + got, kChunk - got);
      got += n;
      done_ = n == 0;
    }
    parser_->Feed(std::string_view(parser_->chunk.get(), got), done_);
    if (done_) {
      parser_->links.EndLink();  // a link never closed
      out_ += '\n';
    }
  }
  const std::size_t n = std::min(size, out_.size() - at_);
  std::memcpy(buffer, out_.data() + at_, n);
  at_ += n;
  return n;
}

}  // namespace quav::mail
