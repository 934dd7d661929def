// Writes SIZE_BYTES of one pattern repeated, for the scanner's worst cases.
// Usage: make_worst SIZE_BYTES PATTERN FILE
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4 || argv[2][0] == '\0') {
    std::fprintf(stderr, "usage: make_worst SIZE_BYTES PATTERN FILE\n");
    return 2;
  }
  const std::size_t size = std::strtoull(argv[1], nullptr, 10);
  const std::string pattern = argv[2];
  std::string block;
  while (block.size() < (1 << 20)) block += pattern;
  block.resize((1 << 20) / pattern.size() * pattern.size());
  FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) return 2;
  for (std::size_t written = 0; written < size;) {
    const std::size_t take = std::min(block.size(), size - written);
    if (std::fwrite(block.data(), 1, take, out) != take) return 2;
    written += take;
  }
  return std::fclose(out) == 0 ? 0 : 2;
}
