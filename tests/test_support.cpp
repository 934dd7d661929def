/*
 * Test helpers: a byte source that hands out a string's bytes in capped or randomly sized reads, a
 * scratch folder removed at the end, whole-file and pipe input and output, a copy of a
 * ResultList's items, and setting and probing a limit on the process's address space.
 * LimitAddressSpaceToCurrentPlus lowers the hard limit as well, which this process cannot raise
 * again. AddressSpaceLimitsHold puts back the limit it found before it returns.
 */
#include "test_support.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quav::testing {

std::size_t StringSource::Read(char* buffer, std::size_t size) {
  // n is the smallest of the caller's room, the per-read cap and what is left, so reads return 0
  // once everything is handed out. For example, with 10 bytes, at_ 8, size 100 and most_ 4, n is
  // 2.
  std::size_t n = std::min({size, most_, bytes_.size() - at_});
  // The random cap of 1 to 9 only lowers n, so a random read never passes the end either, and it
  // still returns 0 at the end.
  if (random_) n = std::min(n, std::uniform_int_distribution<std::size_t>(1, 9)(rng_));
  std::copy_n(bytes_.data() + at_, n, buffer);
  at_ += n;
  return n;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quav-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so it needs the string's writable buffer. path_ is set
  // only after it succeeds.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Gives the owner full rights on the folder again, in case a test took them away, so that
  // remove_all can enter it. Errors go into `ignored` so that the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& fileName, const std::string& bytes) {
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + fileName);
}

int PipeHolding(const std::string& bytes) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const bool written =
      write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // The write end is closed before the check, so the reader sees end of file right after the
  // bytes, and no descriptor is left open on failure.
  close(fds[1]);
  if (!written) throw std::runtime_error("pipe write failed");
  return fds[0];
}

std::string ReadFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + fileName);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Listed(const ResultList& list) {
  std::vector<std::string> listed;
  list.ForEach([&](std::string_view item) { listed.emplace_back(item); });
  return listed;
}

void LimitAddressSpaceToCurrentPlus(std::size_t extraBytes) {
  std::ifstream status("/proc/self/status");
  std::string line;
  rlim_t size = 0;
  while (std::getline(status, line)) {
    // The VmSize figure is in kB. stoull skips the spaces after the label and stops at " kB". If
    // no such line is found, size stays 0.
    if (line.starts_with("VmSize:")) size = std::stoull(line.substr(7)) * 1024;
  }
  // The soft and the hard limit are both set, so the process cannot raise the limit back.
  const rlimit limit{size + extraBytes, size + extraBytes};
  setrlimit(RLIMIT_AS, &limit);
}

bool AddressSpaceLimitsHold() {
  rlimit before{};
  if (getrlimit(RLIMIT_AS, &before) != 0) return false;
  // A soft limit just below the one there is, far above what the tests take, put back at once.
  rlimit lower = before;
  // With no limit in place it tries 2^46 bytes. Otherwise it tries one 4096-byte page below the
  // soft limit now in force.
  lower.rlim_cur = before.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 46 : before.rlim_cur - 4096;
  rlimit seen{};
  const bool held = setrlimit(RLIMIT_AS, &lower) == 0 && getrlimit(RLIMIT_AS, &seen) == 0 &&
                    seen.rlim_cur == lower.rlim_cur;
  // Puts back the limits found at the start, whatever the probe showed.
  setrlimit(RLIMIT_AS, &before);
  return held;
}

}  // namespace quav::testing
