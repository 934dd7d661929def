// The address rules on the cases that matter, each checked against the engine and the plain
// statement of the rules alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "address_reference.h"
#include "engine/addresses/address_stream.h"

namespace {

using ::testing::ElementsAreArray;

// Both calls hand their items to the same sink, so the vector holds first what Feed gave for the
// whole text, then whatever Finish gives at its end, in the order the stream emitted them.
std::vector<std::string> EngineAddresses(const std::string& text) {
  std::vector<std::string> items;
  quav::addresses::AddressStream stream;
  // emplace_back builds a std::string from each view, so the vector holds its own copy of the text
  // whatever the view points into.
  const auto sink = [&](std::string_view item) { items.emplace_back(item); };
  stream.Feed(text, sink);
  stream.Finish(sink);
  return items;
}

// Each row is checked against the engine and against quav::plain::Addresses with one expected
// list, so a row that fails on only one side shows which of the two departs from the rules.
TEST(AddressRules, Cases) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"plain", "write to mario@example.org now", {"mario@example.org"}},
      {"any top-level domain",
       "a@x.de b@x.edu c@x.fr d@x.co.uk e@x.museum",
       {"a@x.de", "b@x.edu", "c@x.fr", "d@x.co.uk", "e@x.museum"}},
      {"never cut at a longer suffix", "nix@esperi.org.uk", {"nix@esperi.org.uk"}},
      {"domain in lower case, local part kept", "Fred.Bloggs@Sun.COM", {"Fred.Bloggs@sun.com"}},
      {"changelog trailer",
       " -- Jane Doe <jane@debian.org>  Mon, 01 Jan 2024 10:00:00 +0100",
       {"jane@debian.org"}},
      {"punctuation around it",
       "(a@x.org) \"b@x.org\" mailto:c@x.org 'd@x.org' *e@x.org [f@x.org] {g@x.org",
       {"a@x.org", "b@x.org", "c@x.org", "d@x.org", "e@x.org", "f@x.org", "g@x.org"}},
      {"markup attributes",
       "<a href=\"mailto:a@x.org\">a@x.org</a> server=b@x.org to='c@x.org'",
       {"a@x.org", "a@x.org", "b@x.org", "c@x.org"}},
      {"final dots and an ellipsis",
       "a@x.org. b@x.org... ...c@x.org",
       {"a@x.org", "b@x.org", "c@x.org"}},
      {"dot-atom",
       "first.last@x.org .lead@x.org trail.@x.org do..uble@x.org see...d@x.org",
       {"first.last@x.org", "lead@x.org"}},
      {"atext punctuation inside",
       "o'brien+tag@x.org a_b-c@x.org r&d@example.org",
       {"o'brien+tag@x.org", "a_b-c@x.org", "r&d@example.org"}},
      {"every letter of a domain lowered",
       "orders@amaZon.de x@ABCDEFGHIJKLMNOPQRSTUVWXYZ.de",
       {"orders@amazon.de", "x@abcdefghijklmnopqrstuvwxyz.de"}},
      {"no public suffix before", "1024x768@75 modes.com user@localhost a@example.invalid", {}},
      {"a public suffix alone", "a@co.uk b@com c@uk", {}},
      {"labels", "a@-x.org b@x-.org c@x-y.org d@x..org e@.x.org", {"c@x-y.org"}},
      {"a line break ends it", "a@example\n.org b@x.\norg c\n@x.org", {}},
      {"a CR ends it too", "a@x.org\r\nb@y.org", {"a@x.org", "b@y.org"}},
      {"UTF-8 local part kept whole",
       "müller@example.de José@x.es",
       {"müller@example.de", "José@x.es"}},
      {"Latin-1 byte next to the run gives nothing", "m\xFCller@example.de", {}},
      {"undecodable byte after the domain", "a@x.org\xFC b@x.org\xE2\x80", {}},
      {"UTF-8 punctuation around it",
       "\xC2\xAB"
       "a@x.org\xC2\xBB \xE2\x80\x94"
       "b@x.org\xC2\xA0",
       {"a@x.org", "b@x.org"}},
      {"internationalised domain",
       "a@bücher.DE b@MÜNCHEN.de c@xn--bcher-kva.de",
       {"a@bücher.de", "b@münchen.de", "c@xn--bcher-kva.de"}},
      {"an @ before or after", "a@b@x.org c@x.org@y.org", {}},
      {"= / ! # | end the local part",
       "to=a@x.org =3Db@x.org www.mail-archive.com/c@x.org host!d@x.org x.org#e@x.org j|f@x.org "
       "127.0.0.1#@x.org",
       {"a@x.org", "3Db@x.org", "c@x.org", "d@x.org", "e@x.org", "f@x.org"}},
      {"local part of 64 bytes, not 65",
       std::string(64, 'a') + "@x.org " + std::string(65, 'b') + "@x.org",
       {std::string(64, 'a') + "@x.org"}},
      {"domain of 253 bytes, not 254",
       "a@" + std::string(61, 'c') + "." + std::string(63, 'd') + "." + std::string(63, 'e') + "." +
           std::string(59, 'f') + ".org b@" + std::string(62, 'c') + "." + std::string(63, 'd') +
           "." + std::string(63, 'e') + "." + std::string(59, 'f') + ".org",
       {"a@" + std::string(61, 'c') + "." + std::string(63, 'd') + "." + std::string(63, 'e') +
        "." + std::string(59, 'f') + ".org"}},
      {"label of 64 bytes", "a@" + std::string(64, 'c') + ".org", {}},
      {"the text's edges", "a@x.org", {"a@x.org"}},
      {"message-id looks like one without mail",
       "<20240101.abc@mail.example.com>",
       {"20240101.abc@mail.example.com"}},
  };
  for (const auto& row : cases) {
    // The row's name is added to every failure reported inside this loop body, so a failing case
    // can be found among the rows.
    SCOPED_TRACE(row.name);
    // ElementsAreArray checks count and order as well as content, so an extra, missing or
    // reordered address fails the row.
    EXPECT_THAT(EngineAddresses(row.text), ElementsAreArray(row.items));
    EXPECT_THAT(quav::plain::Addresses(row.text), ElementsAreArray(row.items));
  }
}

// Each ASCII byte in each place the rules give a class to: inside a local part, at its front,
// right before the "@", inside a label, at a label's edges and after the domain. The classes are
// tables, and a byte dropped from one or put in the wrong one shows only where that byte stands.
TEST(AddressRules, EveryAsciiByteInEveryPlace) {
  // b starts at 1, so the NUL byte is never tried; every other ASCII byte is.
  for (int b = 1; b < 0x80; ++b) {
    const std::string c(1, static_cast<char>(b));
    SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << b);
    const std::string text = "r" + c + "d@example.org " + c + "lead@example.org tail" + c +
                             "@example.org a@ex" + c + "am.org b@" + c + "ex.org c@ex" + c +
                             ".org d@x.org" + c + " e@x." + c + "org";
    // No list is written out here: the reference's answer is the expectation, so this checks only
    // that the engine and the reference agree on each byte, not what either finds.
    EXPECT_THAT(EngineAddresses(text), ElementsAreArray(quav::plain::Addresses(text)));
  }
}

// A domain of 250 bytes.
std::string Domain250() {
  // 58 + 63 + 63 + 59 label bytes, three dots and ".org" make 250. With 3-byte invisible
  // characters after it, the first begins at offset 250 from the "@" and is taken into the domain,
  // while a second begins at 253 and ends it. So "a@" with one such character and then "@x.org"
  // meets an "@" and is refused, while "b@" with two stops at the second and is kept.
  return std::string(58, 'c') + "." + std::string(63, 'd') + "." + std::string(63, 'e') + "." +
         std::string(59, 'f') + ".org";
}

// Top-level domains that the list has only rules below, and the characters that show nothing.
TEST(AddressRules, RuleTopsAndInvisibleCharacters) {
  // shy is 2 bytes long and the others 3, and those lengths are what the 64- and 253-byte rows
  // count. For instance, 62 'a's and shy make a 64-byte run, which is kept, while 63 'b's and shy
  // make 65, which is refused.
  const std::string shy = "\xC2\xAD", zwsp = "\xE2\x80\x8B", zwj = "\xE2\x80\x8D",
                    bom = "\xEF\xBB\xBF", rlm = "\xE2\x80\x8F", isolate = "\xE2\x81\xA6";
  const struct {
    const char* name;
    std::string text;
    // The addresses expected from the engine and from the reference alike, with each invisible
    // character left out of the result.
    std::vector<std::string> items;
  } cases[] = {
      {"a top-level domain with only rules below it",
       "b@uct.ac.za info@translate.org.za s24211045@tuks.co.za",
       {"b@uct.ac.za", "info@translate.org.za", "s24211045@tuks.co.za"}},
      {"its rules are public suffixes still (grondar.za is one)",
       "a@ac.za b@co.za c@za mark@grondar.za",
       {}},
      {"a soft hyphen in the local part", "ja" + shy + "ne@example.com", {"jane@example.com"}},
      {"each kind in the local part",
       "ja" + zwsp + "ne@x.org jo" + zwj + "e@x.org b" + bom + "ob@x.org m" + rlm + "ay@x.org i" +
           isolate + "d@x.org",
       {"jane@x.org", "joe@x.org", "bob@x.org", "may@x.org", "id@x.org"}},
      {"in the domain, around its dots",
       "a@exam" + shy + "ple.com b@x" + zwsp + ".org c@x." + zwsp + "org d@" + bom + "x.org",
       {"a@example.com", "b@x.org", "c@x.org", "d@x.org"}},
      {"around the @ and the address",
       bom + "jane" + rlm + "@" + rlm + "x.org" + zwsp + " <" + zwsp + "bob@x.org" + zwsp + ">",
       {"jane@x.org", "bob@x.org"}},
      {"the rules hold without them",
       "a." + shy + "@x.org b." + zwsp + ".c@x.org " + zwsp + ".d@x.org e@x." + zwsp +
           ".org f@x.org" + zwsp + "@y.org g@x.org" + zwsp + "\xFC h@" + zwsp + ".x.org",
       {"d@x.org"}},
      {"a final dot after them", "a@x.org" + zwsp + "." + zwsp + " ", {"a@x.org"}},
      {"other format characters still end it", "ja\xD8\x80ne@x.org", {"ne@x.org"}},
      {"counted in the 64 bytes of the run",
       std::string(62, 'a') + shy + "@x.org " + std::string(63, 'b') + shy + "@x.org",
       {std::string(62, 'a') + "@x.org"}},
      {"counted in the 253 bytes of the domain",
       "a@" + std::string(59, 'c') + shy + "." + std::string(63, 'd') + "." + std::string(63, 'e') +
           "." + std::string(59, 'f') + ".org b@" + std::string(60, 'c') + shy + "." +
           std::string(63, 'd') + "." + std::string(63, 'e') + "." + std::string(59, 'f') + ".org",
       {"a@" + std::string(59, 'c') + "." + std::string(63, 'd') + "." + std::string(63, 'e') +
        "." + std::string(59, 'f') + ".org"}},
      {"those 253 bytes on end the domain",
       "a@" + Domain250() + zwsp + "@x.org b@" + Domain250() + zwsp + zwsp + "@x.org",
       {"b@" + Domain250()}},
  };
  // These rows are checked like the first table: each against both the engine and the reference,
  // under its name.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(EngineAddresses(row.text), ElementsAreArray(row.items));
    // The reference reads the public suffix list from the system file, so the rows on top-level
    // domains that have only rules below them depend on that list being installed.
    EXPECT_THAT(quav::plain::Addresses(row.text), ElementsAreArray(row.items));
  }
}

}  // namespace
