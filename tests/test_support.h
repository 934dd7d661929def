// Small helpers shared by the tests: a scratch folder and whole-file reads and writes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/result_list.h"
#include "engine/stream_scan.h"

namespace quav::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The full name of `name` inside the folder.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::string& fileName, const std::string& bytes);
// The read end of a pipe that holds `bytes` and then ends; the caller closes it.
int PipeHolding(const std::string& bytes);
std::string ReadFile(const std::string& fileName);

// Every item of `list` in list order, duplicates included.
std::vector<std::string> Listed(const ResultList& list);

// The bytes of a string as a source: at most `most` bytes a read, or, made by RandomPieces, 1 to 9
// bytes a read as a generator seeded with `seed` chooses, so that reads end anywhere.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string bytes,
                        std::size_t most = std::numeric_limits<std::size_t>::max())
      : bytes_(std::move(bytes)), most_(most) {}
  static StringSource RandomPieces(std::string bytes, unsigned seed) {
    StringSource source(std::move(bytes));
    source.random_ = true;
    source.rng_.seed(seed);
    return source;
  }
  std::size_t Read(char* buffer, std::size_t size) override;

 private:
  std::string bytes_;
  std::size_t most_;
  std::size_t at_ = 0;
  bool random_ = false;
  std::mt19937 rng_;
};

// Limits the address space of the calling process to what it uses now plus `extraBytes`, so that
// memory runs out for real (call it in a child process).
void LimitAddressSpaceToCurrentPlus(std::size_t extraBytes);

// Whether a limit on the address space takes effect here. qemu-user accepts one and ignores it,
// as it would bind the emulator's own memory too: a test that needs memory to run out, or that
// shows a bound on memory by such a limit, has nothing to show there.
bool AddressSpaceLimitsHold();
inline constexpr const char* kNoAddressSpaceLimits =
    "address-space limits do not take effect here (qemu-user ignores them)";

}  // namespace quav::testing
