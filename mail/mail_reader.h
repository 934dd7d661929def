// E-mail read as mail: a message (.eml) or a mailbox (mbox) parsed by GMime into the texts that a
// rule set scans, each decoded as the mail says.
//
// Every message gives, in this order:
// - its header block: one line "Name: value" for each header, the value unfolded and its RFC 2047
//   words decoded. Message-ID, References, In-Reply-To, Content-ID and the other headers that
//   hold message identifiers (names ending in "Message-ID") are left out: they are never items;
// - with MailOptions::addressHeaders, the addresses of its address headers (From, To, Cc, Bcc,
//   Reply-To, Sender, Return-Path, Delivered-To, the Resent- ones and their kin; see
//   IsAddressHeader), read by GMime's address parser, one bare address a line, groups opened;
//   those headers are then left out of the header block, so that each is read once;
// - every text part (text/*, an attachment too, and message/delivery-status), its transfer
//   encoding (base64, quoted-printable, uuencode) undone and its charset converted to UTF-8;
//   an HTML part is parsed by libxml2's HTML parser into its text, character references decoded,
//   with the value of each attribute on a line of its own (a mailto: link counts as the link's
//   text does); text/rfc822-headers is read as a header block;
// - for a forwarded message (message/rfc822) inside it, all of the above in turn, where it stands.
// Other parts (images, archives, application/*) give nothing. Each text ends with a line break.
//
// Memory: the parser reads from the file descriptor and keeps only where each part begins and
// ends (GMime's persistent stream), so a message of any size is read in memory bounded by its
// headers and its structure; a source that cannot seek is first copied to an unlinked temporary
// file (MessageReader).
//
// Errors are quav::Error of kind kInOut whose message begins with the name of what they concern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream_scan.h"

namespace quav::mail {

// How a text announces itself as mail (see inputs/content_sniff.h, which tells it).
enum class MailFormat {
  kNone,
  kMessage,  // one message: header lines first
  kMbox,     // messages, each after a "From " line
};

struct MailOptions {
  // Read the address headers through GMime's address parser (see above).
  bool addressHeaders = false;
};

// Whether two header names are the same, in any case (ASCII letters, the only ones they hold).
bool SameHeaderName(std::string_view a, std::string_view b);

// Whether the header `name` (any case) holds addresses that MailOptions::addressHeaders reads.
bool IsAddressHeader(std::string_view name);

// One message's texts, given one at a time.
class MessageTexts {
 public:
  virtual ~MessageTexts() = default;
  // The input's name for a message on its own, "NAME:message N" (counted from 1) for the Nth
  // message of a mailbox.
  virtual const std::string& name() const = 0;
  // The next text, or nullptr after the last; valid until the next call. For a damaged message
  // the first call throws why ("box.mbox:message 12: damaged message: ..."); a text's Read
  // throws when the input cannot be read.
  virtual ByteSource* Next() = 0;
  // Where the message ends, in bytes from where its reader began reading: for progress, which
  // then follows the input as it stands, whatever its texts decode to.
  virtual std::uint64_t EndsAt() const = 0;
  // What was found wrong with it that did not keep it from being read ("box.mbox:message 3:
  // truncated message, read as far as it goes"); complete once its texts are read.
  virtual const std::vector<std::string>& Warnings() const = 0;
};

// The messages of one input that is mail, one at a time, in the order of the input.
//
// GMime reads on past most faults of a message (a stray line among its headers, a multipart
// without its boundary or its end), and so does this: such a message is read as GMime makes it
// out, a truncated one with a warning. A message is damaged when it has no header at all (what
// follows its "From " line is no message) or its parts are nested past GMime's bound (the parser
// gives up on them): it is still given, and the first Next of its texts throws.
class MessageReader {
 public:
  // The messages of the regular file (or other seekable descriptor) `fd` from `start` to its
  // end; `fd` is not closed, and is read through descriptors of its own.
  MessageReader(int fd, std::int64_t start, std::string name, MailFormat format,
                const MailOptions& options);
  // The messages of a source that cannot seek (a member of an archive, a pipe), copied first to
  // an unlinked temporary file under $TMPDIR (or /tmp), which is gone with this reader; `copied`,
  // if given, is told the bytes of each piece copied, for progress. Throws the source's own
  // errors, and "NAME: cannot be read as mail: REASON" when the copy cannot be kept.
  MessageReader(ByteSource& source, std::string name, MailFormat format, const MailOptions& options,
                const std::function<void(std::uint64_t)>& copied = {});
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // The next message, or nullptr after the last; valid until the next call. Throws when the
  // input cannot be read at all, or is a message on its own with no header.
  MessageTexts* Next();
  // A mailbox of at least twice `least` bytes that begins with its "From " line, cut at "From "
  // lines into up to `most` stretches
  // of at least `least` bytes (as the messages fall: more than one) that give the same messages,
  // with the same names and numbers, texts, warnings and damage, one stretch after the other as
  // this reader would; each may be read on a thread of its own while this reader lives (which
  // then reads nothing). Empty, for a message on its own, a small mailbox, a file that cannot be
  // opened again with an offset of its own, or once Next was called: then this reader reads it
  // all. A stretch is worth a thread when it holds a good many messages: a few MiB.
  static constexpr std::uint64_t kLeastStretch = std::uint64_t{4} << 20;
  std::vector<std::unique_ptr<MessageReader>> Stretches(unsigned most,
                                                        std::uint64_t least = kLeastStretch);
  // Where one of those stretches lies in the file: what a reader of it is made from, in this
  // process (OfStretch) or in another one given the file.
  struct Stretch {
    std::int64_t from = 0;    // the byte it begins at
    std::int64_t to = 0;      // the byte past its last
    long first = 1;           // the number of its first message
    bool atFromLine = false;  // it begins at a "From " line (every stretch but the first)
  };
  // The cut that Stretches makes, without making the readers; empty when Stretches would be.
  std::vector<Stretch> Cut(unsigned most, std::uint64_t least = kLeastStretch);
  // The reader of one stretch of the mailbox `fd` (not closed), as Cut gave it: the messages,
  // names, texts, warnings and damage that Stretches' reader of it gives. `name` and `format`
  // and `options` as the reader that was cut was made with.
  static std::unique_ptr<MessageReader> OfStretch(int fd, const Stretch& stretch, std::string name,
                                                  MailFormat format, const MailOptions& options);
  // What it was made with: the descriptor it reads (the copy's, for a source that cannot
  // seek), the input's name, its format and the options.
  int Descriptor() const;
  const std::string& Name() const;
  MailFormat Format() const;
  const MailOptions& Options() const;
  // The bytes it reads: from where it begins to the end of the input (of the copy, for a source
  // that cannot seek).
  std::uint64_t Size() const;

 private:
  MessageReader();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quav::mail
