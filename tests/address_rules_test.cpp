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

std::vector<std::string> EngineAddresses(const std::string& text) {
  std::vector<std::string> items;
  quav::addresses::AddressStream stream;
  const auto sink = [&](std::string_view item) { items.emplace_back(item); };
  stream.Feed(text, sink);
  stream.Finish(sink);
  return items;
}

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
    SCOPED_TRACE(row.name);
    EXPECT_THAT(EngineAddresses(row.text), ElementsAreArray(row.items));
    EXPECT_THAT(quav::plain::Addresses(row.text), ElementsAreArray(row.items));
  }
}

// Each ASCII byte in each place the rules give a class to: inside a local part, at its front,
// right before the "@", inside a label, at a label's edges and after the domain. The classes are
// tables, and a byte dropped from one or put in the wrong one shows only where that byte stands.
TEST(AddressRules, EveryAsciiByteInEveryPlace) {
  for (int b = 1; b < 0x80; ++b) {
    const std::string c(1, static_cast<char>(b));
    SCOPED_TRACE(testing::Message() << "byte 0x" << std::hex << b);
    const std::string text = "r" + c + "d@example.org " + c + "lead@example.org tail" + c +
                             "@example.org a@ex" + c + "am.org b@" + c + "ex.org c@ex" + c +
                             ".org d@x.org" + c + " e@x." + c + "org";
    EXPECT_THAT(EngineAddresses(text), ElementsAreArray(quav::plain::Addresses(text)));
  }
}

}  // namespace
