// The messages of the mail reader as documents, for MailReader and for tests that choose the
// mail's format themselves.
#pragma once

#include <memory>

#include "inputs/reader.h"
#include "mail/mail_reader.h"

namespace quav::inputs {

// The messages `reader` gives, each a document named as the message is.
std::unique_ptr<Documents> AsDocuments(std::unique_ptr<mail::MessageReader> reader);

}  // namespace quav::inputs
