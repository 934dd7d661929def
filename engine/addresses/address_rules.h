// The address rules: every e-mail address in a text, once per occurrence.
//
// An address is a local part, "@" and a domain, found within a line (no byte of a line break can
// be part of one) and never cut out of something longer:
// - The local part is what RFC 5322's dot-atom allows, with RFC 6531's UTF-8 letters: letters,
//   digits and $ % & ' * + - ? ^ _ ` { } ~, and dots that are neither first nor last nor doubled,
//   at most 64 bytes. It is the longest such run before the "@": the rest of RFC 5322's atext,
//   = / ! # |, ends it, as text puts those before addresses far more often than addresses hold
//   them ("to=a@x.org", "https://host/list/a@x.org", "host!a@x.org" give "a@x.org"). The
//   punctuation at its front is not part of it either: "<a@x.org>",
//   "(a@x.org)", "mailto:a@x.org", "'a@x.org'" and "*a@x.org" all give "a@x.org". A run longer
//   than 64 bytes gives nothing rather than a part of itself.
// - The domain is labels of letters, digits, "-" and UTF-8 letters joined by single dots, at
//   most 253 bytes; a dot not followed by a label ends it ("a@x.org." gives "a@x.org"). Its last
//   label is a top-level domain of the public suffix list (the last label of any of its rules:
//   "za" has only "ac.za", "co.za" ...) with at least one label before the public suffix, and
//   the domain is written in lower case: "a@Mail.Example.CO.UK" gives "a@mail.example.co.uk",
//   "a@example.invalid" and "a@co.uk" give nothing.
// - Non-ASCII text counts as UTF-8: its letters, marks and digits are letters of an address,
//   its other characters punctuation around one ("müller@example.de" gives itself, "«a@x.org»"
//   gives "a@x.org"). A byte that is not part of well-formed UTF-8 next to the local part's run
//   or right after the domain gives nothing: "m\xFCller@example.de" (Latin-1) gives neither
//   "ller@example.de" nor anything else. An "@" right before the run or right after the domain
//   gives nothing as well ("a@b@example.org").
// - The characters that show nothing (soft hyphen, zero-width space, joiners, bidi marks, the
//   byte order mark: detail::IsInvisible) are no part of an address and never end one: they are
//   passed over in the run before the "@" and in the domain, and the address is written without
//   them ("ja\u00ADne@exam\u200Bple.com" gives "jane@example.com"). The limits count them as
//   they stand in the text: the run of 64 bytes holds them, and the domain's 253 bytes from the
//   "@" to its last label character too; one that begins 253 bytes or more after the "@" ends
//   the domain. What stands right after the domain is what follows the invisible characters
//   after it ("a@x.org\u200B@y.org" gives nothing).
// Each "@" is decided by the bytes from kLookBack before it to kLookAhead after it alone, so
// texts can be cut anywhere and scanned in pieces and on several threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/addresses/domain_check.h"
#include "engine/scan_rules.h"

namespace quav::addresses {

// The most bytes before and after (from) an "@" that decide whether it is part of an address.
inline constexpr std::size_t kLookBack = 72;
inline constexpr std::size_t kLookAhead = 264;

// Finds the address whose "@" stands at text[at] (text[at] == '@').
//
// `text` must hold the bytes of the whole text from kLookBack before `at` to kLookAhead after
// it: where it begins or ends sooner, that is where the whole text begins or ends. Returns
// whether there is an address; if so `item` holds it (local part as in the text, domain in lower
// case). Example: in "Mail <Info@Example.ORG>." the "@" at 9 gives "Info@example.org".
// One AddressFinder per thread.
class AddressFinder;

// The address rules for the streaming scan: ScanFile(name, AddressRules(), list) lists every
// address of the file, on as many threads as a file of its size gets, and reads the file's bytes
// as they are (line breaks and bytes outside space to "z" included).
ScanRules AddressRules();

class AddressFinder {
 public:
  bool At(std::string_view text, std::size_t at, std::string& item);

 private:
  detail::DomainCheck domains_;
};

}  // namespace quav::addresses
