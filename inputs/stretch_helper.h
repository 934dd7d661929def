// The helper program that reads one stretch of a mailbox on a process of its own, for the
// readers of quav's inputs (see inputs/readers/mail_documents.h): its whole program is this one
// call, and only the inputs library starts it.
#pragma once

namespace quav::inputs {

// Reads the stretch of the mailbox on descriptor 3 that `argv` names (what the library gave it,
// after the program's name) and sends its messages to descriptor 1 as inputs/documents_pipe.h
// says. The exit status: 0 once every message was sent, 2 when the reader had gone, 64 for
// arguments the library did not give.
int RunStretchHelper(int argc, char** argv);

}  // namespace quav::inputs
