// Small helpers shared by the tests: a scratch folder and whole-file reads and writes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/result_list.h"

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

// Limits the address space of the calling process to what it uses now plus `extraBytes`, so that
// memory runs out for real (call it in a child process).
void LimitAddressSpaceToCurrentPlus(std::size_t extraBytes);

}  // namespace quav::testing
