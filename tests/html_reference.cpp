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

#include "mail/html_links.h"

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

struct Parser {
  explicit Parser(std::string& text) : out(&text), links(text) {}
  std::string* out;
  mail::HtmlLinks links;

  static void Start(void* self, const xmlChar* name, const xmlChar** attributes) {
    Parser& parser = *static_cast<Parser*>(self);
    std::string& out = *parser.out;
    const std::string_view element = name != nullptr ? reinterpret_cast<const char*>(name) : "";
    if (IsBlock(element)) out += '\n';
    const bool anchor = element == "a";
    if (anchor) parser.links.EndLink();
    if (attributes == nullptr) return;
    for (const xmlChar** a = attributes; a[0] != nullptr; a += 2) {
      if (a[1] != nullptr) parser.links.Attribute(reinterpret_cast<const char*>(a[1]), anchor);
    }
  }
  static void End(void* self, const xmlChar* name) {
    Parser& parser = *static_cast<Parser*>(self);
    const std::string_view element = name != nullptr ? reinterpret_cast<const char*>(name) : "";
    if (element == "a") parser.links.EndLink();
    if (IsBlock(element)) *parser.out += '\n';
  }
  static void Characters(void* self, const xmlChar* text, int length) {
    static_cast<Parser*>(self)->links.Text(
        std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
  }
  // libxml2 reports a document's errors through these; the text is read whatever they say.
  static void Quiet(void*, const char*, ...) {}
};

}  // namespace

std::string HtmlTextByLibxml2(std::string_view html) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  std::string out;
  Parser parser(out);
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
  parser.links.EndLink();
  return out + "\n";
}

}  // namespace quav::testing
