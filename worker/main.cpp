// quav-mail-worker: reads one stretch of a mailbox for the inputs library of quav, on a process
// of its own; see inputs/stretch_helper.h. Not meant to be run by hand.
#include "inputs/stretch_helper.h"

int main(int argc, char** argv) {
  return quav::inputs::RunStretchHelper(argc, argv);
}
