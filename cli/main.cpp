#include <fcntl.h>

#include <string>
#include <vector>

#include "cli/scan_command.h"

int main(int argc, char** argv) {
  // A standard descriptor that the caller closed is held by /dev/null opened the wrong way round,
  // so that its reads and writes still fail as on a closed descriptor, and no file that the run
  // opens (an input, the result file) can take its number and receive the items.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
  }
  return quav::cli::Run(std::vector<std::string>(argv + 1, argv + argc), 1, 2);
}
