// The messages of the mail reader as documents, for MailReader and for tests that choose the
// mail's format themselves.
//
// A mailbox cut into stretches (Documents::Stretches) is read, stretch by stretch, by a helper
// program on a process of its own (quav-mail-worker, installed beside the front ends under
// ../libexec/quav/): GMime's GLib objects are freed under one lock of the whole process, which
// threads reading mail at once would wait on. Where the helper cannot be started (missing, or a
// system that refuses another process), a stretch is read on the thread that takes it, with the
// same result.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/unique_fd.h"
#include "inputs/reader.h"
#include "mail/mail_reader.h"

namespace quav::inputs {

// The messages `reader` gives, each a document named as the message is.
std::unique_ptr<Documents> AsDocuments(std::unique_ptr<mail::MessageReader> reader);

// The helper program that reads stretches of a mailbox: the one beside the running program, or
// none (""), while a ScopedStretchHelper lives, the one it names. For tests: "" reads every
// stretch on its thread, and a program that is not the helper shows a helper that fails.
std::string StretchHelper();
class ScopedStretchHelper {
 public:
  explicit ScopedStretchHelper(std::string program);
  ~ScopedStretchHelper();
  ScopedStretchHelper(const ScopedStretchHelper&) = delete;
  ScopedStretchHelper& operator=(const ScopedStretchHelper&) = delete;

 private:
  std::optional<std::string> before_;
};

// Starts `program` (the helper) with `arguments`, the file of `file` on its descriptor 3 (opened
// again, with an offset of its own) and a pipe on its descriptor 1, whose end to read from goes
// to `read`: the helper's process id, or -1 where it cannot be started. The helper has a
// process group of its own (the terminal's Ctrl-C is for this program, which ends it) and ends
// with this program.
pid_t SpawnHelper(const std::string& program, const std::vector<std::string>& arguments, int file,
                  detail::UniqueFd& read);

// What a helper does first: keeps the top of its heap rather than give it back to the system
// after each message.
void KeepHeap();

// What the helper runs for an Outlook .pst file (inputs/readers/pst.cpp): `argv` after "pst".
int RunPstWalk(int argc, char** argv);

}  // namespace quav::inputs
