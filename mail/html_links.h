// What the elements of an HTML part give besides their text, for the mail reader's reading of
// HTML (html_text.h) and for the reference it is tested against: the value of each attribute on
// a line of its own, but for a cid: or mid: URL, which names a part and not a person, and a
// mailto: link that is one with its text: given where the link ends, and only when its text does
// not show the same addresses. Internal to the mail library.
#pragma once

#include <string>
#include <string_view>

namespace quav::mail {

class HtmlLinks {
 public:
  explicit HtmlLinks(std::string& out) : out_(out) {}
  // Text of the document, at the end of `out`; the first of it in a link is kept as its text.
  void Text(std::string_view piece);
  // The value of an attribute of an element that begins; `anchor`: of an `a` element, which
  // ends the link before it (see EndLink) before its attributes are given.
  void Attribute(std::string_view value, bool anchor);
  // Where a link ends: its end tag, the next link, the end of the document.
  void EndLink();

 private:
  std::string& out_;
  std::string link_;      // the mailto: URL of the link being read
  std::string linkText_;  // the first bytes of its text
  bool inLink_ = false;
};

}  // namespace quav::mail
