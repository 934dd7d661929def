#include "engine/addresses/domain_check.h"

#include <idn2.h>
#include <libpsl.h>
#include <unicase.h>

#include <cstdlib>
#include <fstream>
#include <unordered_set>

namespace quav::addresses::detail {
namespace {

// The list is loaded once for the whole program and only read afterwards, which libpsl allows
// from any number of threads.
const psl_ctx_t* Suffixes() {
  static const psl_ctx_t* const suffixes = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return suffixes;
}

// The last labels of the ICANN section's rules (in their ASCII form), read from the text of the
// list that stands next to libpsl's own file: a top-level domain that has rules below it but
// none of its own ("za" has "ac.za", "co.za" ...) is one all the same, and libpsl cannot be asked
// which rules a list has. Empty when that text is missing.
const std::unordered_set<std::string>& RuleTops() {
  static const std::unordered_set<std::string> tops = [] {
    std::unordered_set<std::string> found;
    const char* dist = psl_dist_filename();
    std::string path = dist != nullptr ? dist : "";
    const std::string binary = ".dafsa";
    if (path.size() > binary.size() && path.ends_with(binary))
      path.replace(path.size() - binary.size(), binary.size(), ".dat");
    std::ifstream list(path);
    bool icann = false;
    for (std::string line; std::getline(list, line);) {
      if (line.find("===BEGIN ICANN DOMAINS===") != std::string::npos) icann = true;
      if (line.find("===END ICANN DOMAINS===") != std::string::npos) icann = false;
      // A rule is the line up to its first white space; comments begin with "//".
      const std::size_t blank = line.find_first_of(" \t\r");
      if (blank != std::string::npos) line.resize(blank);
      if (!icann || line.empty() || line.starts_with("//")) continue;
      const std::size_t dot = line.rfind('.');
      std::string top = dot == std::string::npos ? line : line.substr(dot + 1);
      if (!top.empty() && top.front() == '!') top.erase(0, 1);
      char* ascii = nullptr;
      if (idn2_to_ascii_8z(top.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) == IDN2_OK) {
        found.insert(ascii);
        idn2_free(ascii);
      }
    }
    return found;
  }();
  return tops;
}

bool Ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool LabelsValid(std::string_view ascii) {
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = ascii.find('.', begin);
    const std::string_view label =
        ascii.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    if (dot == std::string_view::npos) return true;
    begin = dot + 1;
  }
}

bool SuffixValid(const std::string& ascii) {
  const psl_ctx_t* suffixes = Suffixes();
  if (suffixes == nullptr) return false;
  const std::size_t lastDot = ascii.rfind('.');
  if (lastDot == std::string::npos) return false;
  const std::string top = ascii.substr(lastDot + 1);
  return (psl_is_public_suffix2(suffixes, top.c_str(), PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE) ==
              1 ||
          RuleTops().contains(top)) &&
         psl_is_public_suffix2(suffixes, ascii.c_str(), PSL_TYPE_ICANN) == 0;
}

bool LowerAndCheckUncached(std::string_view domain, std::string& out) {
  if (Ascii(domain)) {
    const std::size_t at = out.size();
    for (const char c : domain) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    const std::string ascii = out.substr(at);
    return LabelsValid(ascii) && SuffixValid(ascii);
  }
  std::size_t lowerLength = 0;
  std::uint8_t* lower = u8_tolower(reinterpret_cast<const std::uint8_t*>(domain.data()),
                                   domain.size(), nullptr, nullptr, nullptr, &lowerLength);
  if (lower == nullptr) return false;
  const std::string lowered(reinterpret_cast<const char*>(lower), lowerLength);
  std::free(lower);
  out += lowered;
  char* ascii = nullptr;
  if (idn2_to_ascii_8z(lowered.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) {
    return false;
  }
  const std::string asciiDomain(ascii);
  idn2_free(ascii);
  return LabelsValid(asciiDomain) && SuffixValid(asciiDomain);
}

}  // namespace

DomainCheck::DomainCheck() : cache_(4096) {}

bool DomainCheck::LowerAndCheck(std::string_view domain, std::string& out) {
  // Lowered and hashed in one pass (FNV-1a): this runs for every address, and libstdc++'s
  // string hash cost as much as the lowering itself.
  const std::size_t at = out.size();
  out.resize(at + domain.size());
  char* lowered = out.data() + at;
  std::uint64_t hash = 0xcbf29ce484222325u;
  unsigned char high = 0;
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const auto b = static_cast<unsigned char>(domain[i]);
    high |= b;
    const auto c = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
    lowered[i] = static_cast<char>(c);
    hash = (hash ^ c) * 0x100000001b3u;
  }
  if (high >= 0x80) {
    // Rare enough that only ASCII domains are remembered.
    out.resize(at);
    return LowerAndCheckUncached(domain, out);
  }
  const std::string_view lower(lowered, domain.size());
  Entry& entry = cache_[hash & (cache_.size() - 1)];
  if (entry.lower != lower) {
    std::string scratch;
    entry.valid = LowerAndCheckUncached(lower, scratch);
    entry.lower.assign(lower);
  }
  return entry.valid;
}

}  // namespace quav::addresses::detail
