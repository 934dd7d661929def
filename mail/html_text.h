// The text of an HTML document, as a reader of mail sees it, for the mail reader.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "engine/stream_scan.h"

namespace quav::mail {

// Reads the UTF-8 HTML of `inner` as a browser would make out its text (forgiving, and without a
// tree, so its memory stays bounded by a chunk and the longest tag) and gives that text in
// UTF-8: character references decoded as libxml2's HTML parser decodes them ("a&#64;x.org"
// gives "a@x.org", "&lt;a@x.org&gt;" gives "<a@x.org>", the named ones of HTML 4), a line break
// where a block (a paragraph, a row, a cell, a line break, a script) begins or ends, and the
// value of every attribute on a line of its own where its element begins, so that
// `<a href="mailto:a@x.org">write</a>` gives the address. A link and its text are one: a mailto:
// URL whose addresses its link's text shows (`<a href="mailto:a@x.org">a@x.org</a>`) is not
// given again, and one whose text does not is given where the link ends. A cid: or mid: URL (an
// embedded image's `src="cid:img1@x.org"`) names a part, not a person: it is left out.
// Comments, declarations and processing instructions give nothing; a tag cut short by the end
// of the part gives nothing, and a "<" that begins no tag is text.
// A charset named inside the document is not followed: the text is UTF-8 by now.
//
// Why not libxml2's HTML parser, which this reads as (tests/html_reference.h holds it to that,
// but for where lines break): it took a sixth of the time of reading a mailbox, four times what
// this takes.
class HtmlText : public ByteSource {
 public:
  explicit HtmlText(ByteSource& inner);
  ~HtmlText() override;
  HtmlText(const HtmlText&) = delete;
  HtmlText& operator=(const HtmlText&) = delete;

  std::size_t Read(char* buffer, std::size_t size) override;

  struct Parser;

 private:
  ByteSource& inner_;
  std::unique_ptr<Parser> parser_;
  std::string out_;
  std::size_t at_ = 0;
  bool done_ = false;
};

}  // namespace quav::mail
