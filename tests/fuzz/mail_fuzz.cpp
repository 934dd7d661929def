// Fuzzes the mail reader as quav-scan uses it: the input, read as one message or as a mailbox,
// from a descriptor or from a source that cannot seek, must give its texts or throw quav::Error,
// and nothing else: no crash, no hang, no leak, no GLib critical. Its texts are drained at read
// sizes the input chooses, through each message's texts and through its documents joined as the
// scan joins them, and the same bytes go through the HTML reader and the quoted-identifier filter
// on their own.
//
// The first byte picks the way: bit 0 a mailbox, bit 1 address headers read apart, bit 2 a
// source that cannot seek, bit 3 a mailbox cut into stretches as well (the high bits choose how
// many), whose names, texts, damage and warnings must be the whole mailbox's; the second byte
// the read size and, with bit 3, how short a stretch may be. The rest is the mail.
//
// Run it with G_SLICE=always-malloc, so that a GObject left unfreed is a leak the sanitizer sees.
#include <gmime/gmime.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/stream_scan.h"
#include "inputs/documents_pipe.h"
#include "inputs/reader.h"
#include "inputs/readers/mail_documents.h"
#include "mail/html_text.h"
#include "mail/mail_reader.h"
#include "mail/quoted_ids.h"

namespace {

using quav::ByteSource;
namespace mail = quav::mail;

// The bytes of the input, at most `most` a read.
class Bytes : public ByteSource {
 public:
  Bytes(std::string_view bytes, std::size_t most) : bytes_(bytes), most_(most) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, most_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t most_;
  std::size_t at_ = 0;
};

// Reads `source` to its end, `size` bytes a read, checking that a read never claims more.
void Drain(ByteSource& source, std::size_t size) {
  std::vector<char> buffer(size);
  for (;;) {
    const std::size_t n = source.Read(buffer.data(), size);
    if (n > size) std::abort();
    if (n == 0) return;
  }
}

void ReadAll(std::unique_ptr<mail::MessageReader> reader, bool joined, std::size_t size) {
  if (joined) {
    const std::unique_ptr<quav::inputs::Documents> documents =
        quav::inputs::AsDocuments(std::move(reader));
    quav::inputs::JoinedDocuments all(
        *documents, [](const std::string&, std::exception_ptr) {}, [](const std::string&) {});
    Drain(all, size);
    return;
  }
  while (mail::MessageTexts* texts = reader->Next()) {
    try {
      while (ByteSource* text = texts->Next()) Drain(*text, size);
    } catch (const quav::Error&) {
      // A damaged message; the reader goes on with the next one, as quav-scan does.
    }
    (void)texts->Warnings();
    (void)texts->EndsAt();
  }
}

// Everything `reader` (a mail reader, or documents) gives, in order; `ends`: with where each
// message ends.
template <typename Messages>
std::string Transcript(Messages& reader, bool ends = false) {
  std::string out;
  std::vector<char> buffer(4096);
  while (auto* texts = reader.Next()) {
    out += texts->name() + "\n";
    try {
      while (ByteSource* text = texts->Next()) {
        for (std::size_t n; (n = text->Read(buffer.data(), buffer.size())) != 0;) {
          out.append(buffer.data(), n);
        }
        out += "\n--\n";
      }
    } catch (const quav::Error& e) {
      out += e.what();
    }
    for (const std::string& warning : texts->Warnings()) out += warning + "\n";
    if (ends) out += "ends at " + std::to_string(texts->EndsAt()) + "\n";
  }
  return out;
}

// The documents of one stretch as the helper program sends them and its reader receives them
// (through a file rather than a pipe, so that one thread does both).
std::string SentAndReceived(quav::inputs::Documents& documents) {
  const int fd = memfd_create("mail_fuzz_sent", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  quav::inputs::SendDocuments(documents, fd);
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  std::unique_ptr<quav::inputs::Documents> received =
      quav::inputs::ReceiveDocuments(fd, "fuzz", documents.Size(), [] { return "ended early"; });
  return Transcript(*received, true);
}

void Differ(const std::string& expected, const std::string& got) {
  if (const char* dump = std::getenv("MAIL_FUZZ_DUMP")) {
    FILE* out = std::fopen(dump, "w");
    if (out != nullptr) {
      const std::string both = expected + "\n======== stretches\n" + got;
      std::fwrite(both.data(), 1, both.size(), out);
      std::fclose(out);
    }
  }
  std::abort();
}

// The mailbox of `fd` read whole and read in stretches of at least `least` bytes must agree.
void CompareStretches(int fd, const mail::MailOptions& options, unsigned most, std::size_t least) {
  mail::MessageReader whole(fd, 0, "fuzz", mail::MailFormat::kMbox, options);
  const std::string expected = Transcript(whole);
  mail::MessageReader cut(fd, 0, "fuzz", mail::MailFormat::kMbox, options);
  std::string got;
  for (auto& stretch : cut.Stretches(most, least)) got += Transcript(*stretch);
  if (got.empty()) return;  // too small to cut
  if (got != expected) Differ(expected, got);
  // Each stretch the same through the helper's pipe.
  for (const mail::MessageReader::Stretch& stretch : cut.Cut(most, least)) {
    const auto of = [&] {
      return quav::inputs::AsDocuments(
          mail::MessageReader::OfStretch(fd, stretch, "fuzz", mail::MailFormat::kMbox, options));
    };
    const std::string here = Transcript(*of(), true);
    const std::string sent = SentAndReceived(*of());
    if (sent != here) Differ(here, sent);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A GLib critical or warning is a fault of ours (a GObject used wrongly), never to pass.
  g_log_set_always_fatal(
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned way = data[0];
  const std::size_t readSize = 1 + data[1] % 64 * (data[1] >= 128 ? 1024 : 1);
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const mail::MailFormat format = (way & 1) ? mail::MailFormat::kMbox : mail::MailFormat::kMessage;
  mail::MailOptions options;
  options.addressHeaders = (way & 2) != 0;
  try {
    if (way & 4) {
      Bytes source(text, readSize);
      ReadAll(std::make_unique<mail::MessageReader>(source, "fuzz", format, options),
              options.addressHeaders, readSize);
    } else {
      const int fd = memfd_create("mail_fuzz", MFD_CLOEXEC);
      if (fd < 0) std::abort();
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0) std::abort();
        at += static_cast<std::size_t>(n);
      }
      try {
        ReadAll(std::make_unique<mail::MessageReader>(fd, 0, "fuzz", format, options),
                options.addressHeaders, readSize);
        if ((way & 8) && format == mail::MailFormat::kMbox) {
          CompareStretches(fd, options, 2 + (way >> 4) % 7, 1 + data[1] * text.size() / 512);
        }
      } catch (...) {
        close(fd);
        throw;
      }
      close(fd);
    }
  } catch (const quav::Error&) {
    // The reader's one way to say the mail cannot be read.
  }
  // The HTML reader and the identifier filter on the bytes themselves, read in any pieces.
  {
    Bytes inner(text, readSize);
    mail::HtmlText html(inner);
    Drain(html, 1 + (readSize * 7) % 97);
  }
  {
    Bytes inner(text, readSize);
    mail::QuotedIds ids(inner);
    Drain(ids, 1 + (readSize * 5) % 89);
  }
  return 0;
}
