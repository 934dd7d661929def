// Writes a deterministic text of ITEMS e-mail addresses, DISTINCT of them different, one per line
// ("To: name@host.tld"), for measuring the result list rather than the scan: with ITEMS equal to
// DISTINCT every address is new (ten million give about 240 MB of text), with fewer distinct ones
// each occurs about ITEMS / DISTINCT times, in a scattered order.
//
// Usage: make_list_corpus ITEMS DISTINCT FILE [SEED]      (FILE "-": standard output)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A bijection of 32-bit numbers that scatters neighbours, so that distinct indexes give distinct
// and unordered names.
std::uint32_t Scatter(std::uint32_t x, std::uint32_t seed) {
  x ^= seed;
  x *= 0x9E3779B1u;
  x ^= x >> 15;
  x *= 0x85EBCA77u;
  x ^= x >> 13;
  return x;
}

const char* const kTlds[] = {"com", "net", "it", "org"};
const char* const kHosts[] = {"example", "posta",  "mail",    "azienda", "studio",
                              "gmail",   "libero", "tiscali", "fastweb", "univ"};

// Appends the address of distinct index `index`: the name spells Scatter(index) in base 26, so
// two indexes never give the same name.
void Address(std::uint32_t index, std::uint32_t seed, std::string& out) {
  std::uint32_t name = Scatter(index, seed);
  const std::uint32_t mix = Scatter(index, seed ^ 0x5bd1e995u);
  out += "To: ";
  const bool capital = mix % 7 == 0;
  for (int i = 0; i < 7; ++i) {
    char letter = static_cast<char>('a' + name % 26);
    if (capital && i == 0) letter = static_cast<char>(letter - 'a' + 'A');
    out += letter;
    name /= 26;
  }
  if (mix % 3 == 0) out += '.';
  out += static_cast<char>('0' + (mix >> 4) % 10);
  out += '@';
  out += kHosts[(mix >> 8) % 10];
  out += '.';
  out += kTlds[(mix >> 12) % 4];
  out += '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: make_list_corpus ITEMS DISTINCT FILE [SEED]\n");
    return 2;
  }
  const std::uint64_t items = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t distinct = std::strtoull(argv[2], nullptr, 10);
  const std::uint32_t seed =
      argc == 5 ? static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 1;
  if (distinct == 0 || distinct > items || distinct > 0xFFFFFFFFull) {
    std::fprintf(stderr, "make_list_corpus: DISTINCT must be 1 to min(ITEMS, 4294967295)\n");
    return 2;
  }
  const std::string name = argv[3];
  std::FILE* out = name == "-" ? stdout : std::fopen(name.c_str(), "wb");
  if (out == nullptr) {
    std::perror(name.c_str());
    return 2;
  }
  std::string buffer;
  for (std::uint64_t i = 0; i < items; ++i) {
    // Every distinct index once in the first DISTINCT lines, then repeats in a scattered order.
    const std::uint64_t index =
        i < distinct ? i : Scatter(static_cast<std::uint32_t>(i), seed ^ 0x27d4eb2fu) % distinct;
    Address(static_cast<std::uint32_t>(index), seed, buffer);
    if (buffer.size() >= (1u << 20)) {
      if (std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size()) break;
      buffer.clear();
    }
  }
  const bool written = std::fwrite(buffer.data(), 1, buffer.size(), out) == buffer.size();
  if (!written || std::fflush(out) != 0 || (out != stdout && std::fclose(out) != 0)) {
    std::perror(name.c_str());
    return 2;
  }
  return 0;
}
