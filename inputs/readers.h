// The readers that come with quav (see inputs/reader.h for the seam they plug into).
#pragma once

#include <vector>

#include "inputs/reader.h"

namespace quav::inputs {

// E-mail read as mail (mail/mail_reader.h): a message (.eml) or a mailbox (mbox), told by its
// first bytes (see AnnounceMail), each message a document named "NAME:message N" in a mailbox and
// "NAME" on its own. A damaged message is a document whose first Next throws.
const Reader& MailReader();

// Man pages: roff (man and mdoc macros) told by its first lines (a comment `.\"`, `.TH`,
// `.Dd`), read as man shows it: \- \& \: \e \(at \[u0040] \N'64', font and size changes, the
// strings it defines; macros' arguments are text (.MT and .UR give their targets), requests
// that show nothing give nothing. One document of one text, line for line.
const Reader& ManPageReader();

// POD: a .pod file or Perl code (told by a POD command, a "#!...perl" line, "package NAME;" or
// "use strict;" among its first lines), its POD blocks read as pod2text shows them: B<> I<> C<>
// F<> S<> undone, X<> and Z<> give nothing, E<lt> E<gt> E<64> E<0x40> E<verbar> E<sol> decoded,
// L<text|target> gives its text and its target. Code and verbatim paragraphs as they are.
const Reader& PodReader();

// Office Open XML (.docx, .xlsx, .pptx) and OpenDocument (.odt, .ods, .odp) files, told by the
// first member of the zip they are: the text of their document parts (the body, headers,
// footers, notes, comments; shared strings and sheets; slides and their notes; the document's
// properties) read through libxml2's streaming reader, the runs of a paragraph or a cell joined
// and each ended by a line break, and hyperlinks' targets on lines of their own. A zip that
// cannot be read, or a part that is not well-formed XML, is "NAME: damaged document: ...".
const Reader& OfficeReader();

// PDF, told by "%PDF-": the text of each page in reading order (poppler), one text a page. A
// damaged PDF is "NAME: damaged document: ...", an encrypted one "NAME: encrypted, not read".
const Reader& PdfReader();

// Outlook data files (.pst, ANSI and Unicode), told by "!BDN", through libpst: each e-mail
// message under the top of the personal folders (meeting requests and delivery reports too) a
// document "NAME:message N", in the order of the folders: its sender, recipients and subject as
// lines "From: NAME <ADDRESS>", its transport headers read as mail is (mail/mail_reader.h), its
// plain and HTML bodies, its text attachments (text/*, message/rfc822, or .txt .csv .vcf .ics
// .htm .html .eml by name) and the messages attached to it, each in turn. Contacts,
// appointments, tasks and notes, and attachments of other kinds, give nothing. A file cut short
// or whose index cannot be read is "NAME: damaged document: ...", one encrypted with a key
// "NAME: encrypted, not read"; a message whose properties cannot be read is damaged on its own.
// libpst reads each file in a child process of its own (see pst.cpp), so that one it fails on is
// "NAME: damaged document: libpst failed on it" and not a crash; a stream is copied to a
// temporary file first, as libpst reads a file by its name.
const Reader& PstReader();

// vCard (.vcf), told by "BEGIN:VCARD": folded lines joined again (a line that begins with a
// space or a tab goes on the one before it; a quoted-printable value's "=" at the end of a line
// joins the next). One document of one text.
const Reader& VcardReader();

// The readers above that the address rules read documents with, in the order to ask them.
const std::vector<const Reader*>& DocumentReaders();

}  // namespace quav::inputs
