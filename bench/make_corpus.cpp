// Writes a deterministic, mail-archive-like text of a given size: header and body lines, CR LF
// and LF endings, tabs, accented Latin-1 letters, braces and tildes, and e-mail addresses with
// the default and other top-level domains, some upper-case, some in angle brackets or mailto:.
//
// Usage: make_corpus SIZE_BYTES FILE [SEED]      (FILE "-": standard output, for pipes)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A xorshift generator on 64 bits with shifts 13, 7 and 17, so the same seed always gives the same
// corpus.
struct Rng {
  std::uint64_t s;
  std::uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // Picks by remainder, so `n` must not be 0; every caller passes the size of a non-empty table or
  // a positive constant.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
};

// Plain body words, drawn for 35 of every 40 words of a line.
const std::vector<std::string> kWords = {"ciao",
                                         "grazie",
                                         "il",
                                         "la",
                                         "di",
                                         "che",
                                         "per",
                                         "una",
                                         "messaggio",
                                         "allegato",
                                         "riunione",
                                         "domani",
                                         "progetto",
                                         "the",
                                         "and",
                                         "of",
                                         "to",
                                         "report",
                                         "meeting",
                                         "please",
                                         "regards",
                                         "subject",
                                         "invoice",
                                         "numero",
                                         "ordine",
                                         "spedizione",
                                         "prezzo",
                                         "2026",
                                         "12:45",
                                         "(vedi)",
                                         "e-mail",
                                         "www.example.org",
                                         "http://example.com/page",
                                         "x=1;y=2",
                                         "--",
                                         "...",
                                         "#tag"};
// Each accented letter is one byte above 0x7F, as in Latin-1, not a UTF-8 sequence.
const std::vector<std::string> kAccented = {"citt\xE0", "perch\xE9",  "cos\xEC",
                                            "pi\xF9",   "societ\xE0", "caff\xE8"};
const std::vector<std::string> kNames = {"mario",    "info",    "anna.rossi", "g.bianchi",
                                         "support",  "noreply", "luca_verdi", "sales",
                                         "m.neri72", "team-it"};
const std::vector<std::string> kHosts = {"example", "posta",         "mail.server", "azienda",
                                         "uni",     "lists.project", "shop"};
// ".com" and ".it" appear twice each, so each is drawn two times in ten against one in ten for the
// others.
const std::vector<std::string> kTlds = {".com", ".net", ".it", ".org",   ".com",
                                        ".it",  ".de",  ".fr", ".co.uk", ".info"};
// The empty prefix gives a plain body line, and "> " a quoted one.
const std::vector<std::string> kHeaders = {
    "From: ", "To: ", "Cc: ", "Reply-To: ", "Date: ", "Subject: ", "> ", ""};

std::string Address(Rng& rng) {
  std::string a = kNames[rng.Below(kNames.size())] + "@" + kHosts[rng.Below(kHosts.size())] +
                  kTlds[rng.Below(kTlds.size())];
  // One address in 25 is made upper-case; subtracting 32 only moves 'a' to 'z' onto 'A' to 'Z', so
  // '@', dots, digits, '_' and '-' stay as they are.
  if (rng.Below(25) == 0) {
    for (char& c : a) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
  }
  // Two cases of six wrap the address, one in angle brackets and one after "mailto:", and the
  // other four leave it bare.
  switch (rng.Below(6)) {
    case 0:
      return "<" + a + ">";
    case 1:
      return "mailto:" + a;
    default:
      return a;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: make_corpus SIZE_BYTES FILE [SEED]\n");
    return 2;
  }
  // A size that does not parse becomes 0, and the loop then writes an empty file.
  const std::size_t size = std::strtoull(argv[1], nullptr, 10);
  Rng rng{argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 88172645463325252ull};
  // With "-" the text goes to standard output, and the closing fclose below closes that stream
  // too.
  FILE* out = std::string(argv[2]) == "-" ? stdout : std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 2;
  }
  std::string buffer;
  std::size_t written = 0;
  while (written < size) {
    buffer.clear();
    // Lines are gathered into a block of at least 1 MiB, which may run over by part of one line,
    // before each write.
    while (buffer.size() < (1 << 20)) {
      std::string line = kHeaders[rng.Below(kHeaders.size())];
      // Each line holds 3 to 14 words.
      const std::size_t words = 3 + rng.Below(12);
      for (std::size_t w = 0; w < words; ++w) {
        if (w > 0) line += rng.Below(20) == 0 ? "\t" : " ";
        // `kind` runs from 0 to 39: 0 to 2 give an address (7.5 % of words), 3 an accented word, 4
        // a braced word followed by "~|", and the rest a plain word.
        const std::size_t kind = rng.Below(40);
        if (kind < 3) {
          line += Address(rng);
        } else if (kind == 3) {
          line += kAccented[rng.Below(kAccented.size())];
        } else if (kind == 4) {
          line += "{" + kWords[rng.Below(kWords.size())] + "}~|";
        } else {
          line += kWords[rng.Below(kWords.size())];
        }
      }
      // One line in three ends in LF alone, the others in CR LF.
      line += rng.Below(3) == 0 ? "\n" : "\r\n";
      buffer += line;
    }
    // The last block is cut to the bytes still owed, so the file is exactly `size` bytes long even
    // if that splits a line.
    const std::size_t take = std::min(buffer.size(), size - written);
    if (std::fwrite(buffer.data(), 1, take, out) != take) {
      std::perror(argv[2]);
      return 2;
    }
    written += take;
  }
  // Buffered bytes are flushed on close, so a write error found only then still gives exit code 2.
  return std::fclose(out) == 0 ? 0 : 2;
}
