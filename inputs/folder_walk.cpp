#include "inputs/folder_walk.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "inputs/named_error.h"

namespace quav::inputs {
namespace {

std::string Join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + '/' + name;
}

bool MatchesAny(const std::vector<std::string>& globs, const std::string& name) {
  return std::any_of(globs.begin(), globs.end(), [&](const std::string& glob) {
    return fnmatch(glob.c_str(), name.c_str(), 0) == 0;
  });
}

// grep's match of a command-line name: the whole name, or any part after a '/'.
bool OperandMatchesAny(const std::vector<std::string>& globs, const std::string& operand) {
  if (MatchesAny(globs, operand)) return true;
  for (std::size_t slash = operand.find('/'); slash != std::string::npos;
       slash = operand.find('/', slash + 1)) {
    if (slash + 1 < operand.size() && operand[slash + 1] != '/' &&
        MatchesAny(globs, operand.substr(slash + 1))) {
      return true;
    }
  }
  return false;
}

// Whether a file of this name (as `matches` tells it) is an input.
template <typename Matches>
bool FileWanted(const WalkOptions& options, Matches&& matches) {
  if (!options.include.empty() && !matches(options.include)) return false;
  return !matches(options.exclude);
}

class FolderWalk {
 public:
  FolderWalk(const WalkOptions& options, const SkipReport& skipped, const WalkWarning& warned,
             std::vector<std::string>& found)
      : options_(options), skipped_(skipped), warned_(warned), found_(found) {}

  void Walk(const std::string& folder, const struct stat& info) {
    const std::pair<dev_t, ino_t> id{info.st_dev, info.st_ino};
    if (std::find(above_.begin(), above_.end(), id) != above_.end()) {
      // A link back to a folder above: walking it would never end.
      if (warned_) warned_(folder + ": recursive directory loop");
      return;
    }
    above_.push_back(id);
    // The folder is read whole and closed before going down, so that the depth of the tree
    // never costs more than one open descriptor.
    std::vector<std::pair<std::string, unsigned char>> entries;
    if (DIR* dir = opendir(folder.c_str())) {
      for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
          if (errno != 0) Skip(folder, errno);
          break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        entries.emplace_back(entry->d_name, entry->d_type);
      }
      closedir(dir);
    } else {
      Skip(folder, errno);
    }
    for (const auto& [name, type] : entries) Visit(folder, name, type);
    above_.pop_back();
  }

 private:
  void Visit(const std::string& folder, const std::string& name, unsigned char type) {
    const std::string path = Join(folder, name);
    if (type == DT_LNK && !options_.followLinks) return;
    if (type != DT_REG || options_.followLinks) {
      // The type readdir gave is not enough: unknown, a link to resolve, or a folder whose
      // identity the loop check needs.
      struct stat info {};
      const int got = options_.followLinks ? stat(path.c_str(), &info) : lstat(path.c_str(), &info);
      if (got != 0) {
        Skip(path, errno);
        return;
      }
      if (S_ISDIR(info.st_mode)) {
        if (!MatchesAny(options_.excludeDir, name)) Walk(path, info);
        return;
      }
      if (!S_ISREG(info.st_mode)) return;
    }
    const auto matches = [&](const std::vector<std::string>& globs) {
      return MatchesAny(globs, name);
    };
    if (FileWanted(options_, matches)) found_.push_back(path);
  }

  void Skip(const std::string& path, int err) {
    if (skipped_) skipped_(Named(path, SystemInOutError(err)));
  }

  const WalkOptions& options_;
  const SkipReport& skipped_;
  const WalkWarning& warned_;
  std::vector<std::string>& found_;
  std::vector<std::pair<dev_t, ino_t>> above_;  // the folders being walked, outermost first
};

}  // namespace

std::vector<std::string> ExpandInputs(const std::vector<std::string>& operands,
                                      const WalkOptions& options, const SkipReport& skipped,
                                      const WalkWarning& warned) {
  std::vector<std::string> inputs;
  for (const std::string& operand : operands) {
    const auto matches = [&](const std::vector<std::string>& globs) {
      return OperandMatchesAny(globs, operand);
    };
    struct stat info {};
    if (!options.recursive || operand == "-" || stat(operand.c_str(), &info) != 0 ||
        !S_ISDIR(info.st_mode)) {
      if (operand == "-" || FileWanted(options, matches)) inputs.push_back(operand);
      continue;
    }
    // "." and "..", and a name that ends in '/', are no name of a folder to leave out.
    if (operand != "." && operand != ".." && !operand.ends_with('/') &&
        OperandMatchesAny(options.excludeDir, operand)) {
      continue;
    }
    const std::size_t first = inputs.size();
    FolderWalk(options, skipped, warned, inputs).Walk(operand, info);
    std::sort(inputs.begin() + static_cast<std::ptrdiff_t>(first), inputs.end());
  }
  return inputs;
}

}  // namespace quav::inputs
