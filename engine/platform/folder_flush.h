// The flush of a folder after a save renamed its new file into it. A file system that fails it
// (an I/O error, a network file system that lost its server) is rare and hard to bring about on
// purpose, so the front ends' warning for it is tried through this hook.
#pragma once

namespace quav::detail {

// For tests: for as long as it lives, the flush of the folder after a rename fails with the error
// number `error` instead of calling the system (0: the system is called again). The one before
// comes back when it ends.
class ScopedFolderFlushFailure {
 public:
  explicit ScopedFolderFlushFailure(int error);
  ~ScopedFolderFlushFailure();
  ScopedFolderFlushFailure(const ScopedFolderFlushFailure&) = delete;
  ScopedFolderFlushFailure& operator=(const ScopedFolderFlushFailure&) = delete;

 private:
  int previous_;
};

}  // namespace quav::detail
