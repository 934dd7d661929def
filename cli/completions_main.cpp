// quav-scan-completions SHELL: the completion script of quav-scan for bash, zsh or fish, on
// standard output. Run by the build, which installs what it writes.
#include <iostream>
#include <optional>
#include <string>

#include "cli/completions.h"

int main(int argc, char** argv) {
  const std::optional<std::string> script =
      argc == 2 ? quav::cli::CompletionScript(argv[1], quav::cli::DescribeOptions()) : std::nullopt;
  if (!script) {
    std::cerr << "usage: quav-scan-completions bash|zsh|fish\n";
    return 2;
  }
  std::cout << *script;
  return std::cout.flush() ? 0 : 2;
}
