#include <iostream>

#include "cli/scan_command.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  return quav::cli::Run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
