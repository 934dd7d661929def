#include "mail/html_text.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace quav::mail {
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

// Chunks of HTML handed to the parser at a time.
constexpr std::size_t kChunk = std::size_t{64} << 10;

}  // namespace

struct HtmlText::Parser {
  std::string* out = nullptr;
  htmlParserCtxtPtr context = nullptr;
  // Not cleared before use: most parts are far shorter than a chunk.
  std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(kChunk);

  static void Start(void* self, const xmlChar* name, const xmlChar** attributes) {
    std::string& out = *static_cast<Parser*>(self)->out;
    if (name != nullptr && IsBlock(reinterpret_cast<const char*>(name))) out += '\n';
    if (attributes == nullptr) return;
    for (const xmlChar** a = attributes; a[0] != nullptr; a += 2) {
      if (a[1] == nullptr) continue;
      out += '\n';
      out += reinterpret_cast<const char*>(a[1]);
      out += '\n';
    }
  }
  static void End(void* self, const xmlChar* name) {
    if (name != nullptr && IsBlock(reinterpret_cast<const char*>(name))) {
      *static_cast<Parser*>(self)->out += '\n';
    }
  }
  static void Characters(void* self, const xmlChar* text, int length) {
    static_cast<Parser*>(self)->out->append(reinterpret_cast<const char*>(text),
                                            static_cast<std::size_t>(length));
  }
  // libxml2 reports a document's errors through these; the text is read whatever they say.
  static void Quiet(void*, const char*, ...) {}
};

HtmlText::HtmlText(ByteSource& inner) : inner_(inner), parser_(std::make_unique<Parser>()) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  parser_->out = &out_;
  htmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.startElement = &Parser::Start;
  sax.endElement = &Parser::End;
  sax.characters = &Parser::Characters;
  sax.cdataBlock = &Parser::Characters;
  sax.warning = &Parser::Quiet;
  sax.error = &Parser::Quiet;
  sax.fatalError = &Parser::Quiet;
  parser_->context =
      htmlCreatePushParserCtxt(&sax, parser_.get(), nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  if (parser_->context == nullptr) throw std::bad_alloc();
  htmlCtxtUseOptions(parser_->context, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR |
                                           HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                                           HTML_PARSE_IGNORE_ENC);
}

HtmlText::~HtmlText() {
  if (parser_->context != nullptr) htmlFreeParserCtxt(parser_->context);
}

std::size_t HtmlText::Read(char* buffer, std::size_t size) {
  while (at_ == out_.size() && !done_) {
    out_.clear();
    at_ = 0;
    // The chunk is filled as far as it goes, so that a part shorter than a chunk is parsed in
    // one call that also ends the document: libxml2 then need not look ahead for the end of
    // each tag and text before it parses it, which cost more than the parsing itself.
    std::size_t got = 0;
    for (std::size_t n = 1; got < kChunk && n != 0;) {
      n = inner_.Read(parser_->chunk.get() + got, kChunk - got);
      got += n;
      done_ = n == 0;
    }
    htmlParseChunk(parser_->context, parser_->chunk.get(), static_cast<int>(got), done_ ? 1 : 0);
    if (done_) out_ += '\n';
  }
  const std::size_t n = std::min(size, out_.size() - at_);
  std::memcpy(buffer, out_.data() + at_, n);
  at_ += n;
  return n;
}

}  // namespace quav::mail
