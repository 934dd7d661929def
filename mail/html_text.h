// The text of an HTML document, as a reader of mail sees it, for the mail reader.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "engine/stream_scan.h"

namespace quav::mail {

// Reads the UTF-8 HTML of `inner` through libxml2's HTML push parser (forgiving, as browsers are,
// and without a tree, so its memory stays bounded by the chunks it is given) and gives its text
// in UTF-8: character references decoded ("a&#64;x.org" gives "a@x.org", "&lt;a@x.org&gt;"
// gives "<a@x.org>"), a line break where a block (a paragraph, a row, a cell, a line break)
// begins or ends, and the value of every attribute on a line of its own where its element
// begins, so that `<a href="mailto:a@x.org">write</a>` gives the address. A link and its text are
// one: a mailto: URL whose addresses its link's text shows (`<a href="mailto:a@x.org">a@x.org</a>`)
// is not given again, and one whose text does not is given where the link ends. A cid: or mid: URL
// (an embedded image's `src="cid:img1@x.org"`) names a part, not a person: it is left out.
// Comments give nothing.
// A charset named inside the document is not followed: the text is UTF-8 by now.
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
