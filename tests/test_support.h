// Small helpers shared by the tests: a scratch folder and whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace quav::testing
