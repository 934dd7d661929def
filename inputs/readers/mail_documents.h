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

#include <memory>
#include <optional>
#include <string>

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

}  // namespace quav::inputs
