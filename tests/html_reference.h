// The text of HTML as libxml2's HTML parser makes it out: the reference for the mail reader's
// own reading of HTML parts (mail/html_text.h), which differs from it only in where it breaks
// lines (libxml2 adds the html and body elements a document leaves out, and ends the elements
// it closes on its own) and in markup too broken for either to read alike.
#pragma once

#include <string>
#include <string_view>

namespace quav::testing {

std::string HtmlTextByLibxml2(std::string_view html);

}  // namespace quav::testing
