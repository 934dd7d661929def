// The readers that come with quav (see inputs/reader.h for the seam they plug into).
#pragma once

#include "inputs/reader.h"

namespace quav::inputs {

// E-mail read as mail (mail/mail_reader.h): a message (.eml) or a mailbox (mbox), told by its
// first bytes (see AnnounceMail), each message a document named "NAME:message N" in a mailbox and
// "NAME" on its own. A damaged message is a document whose first Next throws.
const Reader& MailReader();

}  // namespace quav::inputs
