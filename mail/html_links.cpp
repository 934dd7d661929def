#include "mail/html_links.h"

#include <algorithm>

namespace quav::mail {
namespace {

// The text of a link kept to compare with its mailto: address: an address is far shorter.
constexpr std::size_t kMostLinkText = 1024;

bool StartsWithScheme(std::string_view value, std::string_view scheme) {
  if (value.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if ((value[i] | 0x20) != scheme[i]) return false;
  }
  return true;
}

std::string_view WithoutLeadingBlanks(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return value;
}

// A cid: or mid: URL names a part or a message ("cid:img1.xyz@example.org" for an embedded
// image): its "id@host" looks like an address and is none.
bool NamesAPart(std::string_view value) {
  value = WithoutLeadingBlanks(value);
  return StartsWithScheme(value, "cid:") || StartsWithScheme(value, "mid:");
}

// The addresses of a mailto: URL, without its query ("mailto:a@x.org?subject=hi").
std::string_view LinkAddresses(std::string_view value) {
  value = WithoutLeadingBlanks(value);
  value.remove_prefix(std::min(value.size(), std::string_view("mailto:").size()));
  return value.substr(0, value.find('?'));
}

bool ContainsCaseless(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char a, char b) { return (a | 0x20) == (b | 0x20); }) != text.end();
}

}  // namespace

void HtmlLinks::Text(std::string_view piece) {
  out_.append(piece);
  if (inLink_ && linkText_.size() < kMostLinkText) {
    linkText_.append(piece.substr(0, kMostLinkText - linkText_.size()));
  }
}

void HtmlLinks::Attribute(std::string_view value, bool anchor) {
  if (NamesAPart(value)) return;
  if (anchor && !inLink_ && StartsWithScheme(value, "mailto:")) {
    inLink_ = true;
    link_.assign(value);
    return;
  }
  ((out_ += '\n') += value) += '\n';
}

void HtmlLinks::EndLink() {
  if (!inLink_) return;
  inLink_ = false;
  const std::string_view addresses = LinkAddresses(link_);
  if (addresses.empty() || !ContainsCaseless(linkText_, addresses)) {
    ((out_ += '\n') += link_) += '\n';
  }
  link_.clear();
  linkText_.clear();
}

}  // namespace quav::mail
