// The text of HTML as libxml2's HTML parser makes it out, through the callbacks the mail
// reader once used: the reference that the mail reader's own HTML reading is held to.
#include "html_reference.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace quav::testing {
namespace {

// Elements that begin and end a block of text as a reader sees it: a line break there keeps the
// text of two cells or paragraphs from running into one line.
bool IsBlock(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {
      "address", "article", "aside", "blockquote", "body",       "br",     "caption", "dd",
      "div",     "dl",      "dt",    "fieldset",   "figcaption", "figure", "footer",  "form",
      "h1",      "h2",      "h3",    "h4",         "h5",         "h6",     "head",    "header",
      "hr",      "html",    "li",    "main",       "nav",        "ol",     "option",  "p",
      "pre",     "section", "table", "tbody",      "td",         "tfoot",  "th",      "thead",
      "title",   "tr",      "ul"};
  return std::find(std::begin(kBlocks), std::end(kBlocks), name) != std::end(kBlocks);
}

// The text of a link kept to compare with its mailto: address: an address is far shorter.
constexpr std::size_t kMostLinkText = 1024;

bool StartsWithScheme(std::string_view value, std::string_view scheme) {
  if (value.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if ((value[i] | 0x20) != scheme[i]) return false;
  }
  return true;
}

// A cid: or mid: URL names a part or a message ("cid:img1.xyz@example.org" for an embedded
// image): its "id@host" looks like an address and is none.
bool NamesAPart(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return StartsWithScheme(value, "cid:") || StartsWithScheme(value, "mid:");
}

// The addresses of a mailto: URL, without its query ("mailto:a@x.org?subject=hi").
std::string_view LinkAddresses(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  value.remove_prefix(std::min(value.size(), std::string_view("mailto:").size()));
  return value.substr(0, value.find('?'));
}

bool ContainsCaseless(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char a, char b) { return (a | 0x20) == (b | 0x20); }) != text.end();
}

struct Parser {
  std::string* out = nullptr;
  htmlParserCtxtPtr context = nullptr;
  // The mailto: URL of the link being read, given when the link ends unless its text shows the
  // same addresses: the link and its text are one address of the part.
  std::string link;
  std::string linkText;  // its first kMostLinkText bytes
  bool inLink = false;

  void EndLink() {
    if (!inLink) return;
    inLink = false;
    const std::string_view addresses = LinkAddresses(link);
    if (addresses.empty() || !ContainsCaseless(linkText, addresses)) {
      ((*out += '\n') += link) += '\n';
    }
    link.clear();
    linkText.clear();
  }

  static void Start(void* self, const xmlChar* name, const xmlChar** attributes) {
    Parser& parser = *static_cast<Parser*>(self);
    std::string& out = *parser.out;
    const std::string_view element = name != nullptr ? reinterpret_cast<const char*>(name) : "";
    if (IsBlock(element)) out += '\n';
    const bool anchor = element == "a";
    if (anchor) parser.EndLink();
    if (attributes == nullptr) return;
    for (const xmlChar** a = attributes; a[0] != nullptr; a += 2) {
      if (a[1] == nullptr) continue;
      const std::string_view value = reinterpret_cast<const char*>(a[1]);
      if (NamesAPart(value)) continue;
      if (anchor && !parser.inLink && StartsWithScheme(value, "mailto:")) {
        parser.inLink = true;
        parser.link.assign(value);
        continue;
      }
      out += '\n';
      out += value;
      out += '\n';
    }
  }
  static void End(void* self, const xmlChar* name) {
    Parser& parser = *static_cast<Parser*>(self);
    const std::string_view element = name != nullptr ? reinterpret_cast<const char*>(name) : "";
    if (element == "a") parser.EndLink();
    if (IsBlock(element)) *parser.out += '\n';
  }
  static void Characters(void* self, const xmlChar* text, int length) {
    Parser& parser = *static_cast<Parser*>(self);
    const std::string_view piece(reinterpret_cast<const char*>(text),
                                 static_cast<std::size_t>(length));
    parser.out->append(piece);
    if (parser.inLink && parser.linkText.size() < kMostLinkText) {
      parser.linkText.append(piece.substr(0, kMostLinkText - parser.linkText.size()));
    }
  }
  // libxml2 reports a document's errors through these; the text is read whatever they say.
  static void Quiet(void*, const char*, ...) {}
};

}  // namespace

std::string HtmlTextByLibxml2(std::string_view html) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  std::string out;
  Parser parser;
  parser.out = &out;
  htmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.startElement = &Parser::Start;
  sax.endElement = &Parser::End;
  sax.characters = &Parser::Characters;
  sax.cdataBlock = &Parser::Characters;
  sax.warning = &Parser::Quiet;
  sax.error = &Parser::Quiet;
  sax.fatalError = &Parser::Quiet;
  htmlParserCtxtPtr context =
      htmlCreatePushParserCtxt(&sax, &parser, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (context == nullptr) throw std::bad_alloc();
  htmlCtxtUseOptions(context, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                  HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC);
  htmlParseChunk(context, html.data(), static_cast<int>(html.size()), 1);
  htmlFreeParserCtxt(context);
  parser.EndLink();
  return out + "\n";
}

}  // namespace quav::testing
