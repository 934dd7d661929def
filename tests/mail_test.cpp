// Mail read as mail: messages and mailboxes made with Python's email package
// (tests/mail/make_fixtures.py), through quav-scan, and the mail reader's own pieces.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/scan_command.h"
#include "engine/addresses/address_rules.h"
#include "engine/error.h"
#include "engine/platform/unique_fd.h"
#include "html_reference.h"
#include "inputs/content_sniff.h"
#include "inputs/documents_pipe.h"
#include "inputs/readers.h"
#include "inputs/readers/mail_documents.h"
#include "inputs/scan_inputs.h"
#include "mail/guessed_text.h"
#include "mail/html_text.h"
#include "mail/mail_reader.h"
#include "mail/quoted_ids.h"
#include "test_support.h"

namespace quav::cli {
namespace {

using testing::StringSource;
using testing::TempDir;
using testing::WriteFile;

const std::string kFixtures = QUAV_MAIL_FIXTURES;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunWith(std::vector<std::string> args, int inputFd = 0) {
  std::ostringstream out;
  std::ostringstream err;
  RunOptions options;
  options.inputFd = inputFd;
  const int status = Run(args, out, err, options);
  return {status, out.str(), err.str()};
}

std::string Fixture(const std::string& name) {
  return kFixtures + "/" + name;
}

std::string ReadAll(ByteSource& source) {
  std::string text;
  char buffer[7];
  for (std::size_t got; (got = source.Read(buffer, sizeof buffer)) != 0;) text.append(buffer, got);
  return text;
}

// Every address of each message, counted once per occurrence, whole, and no Message-ID,
// In-Reply-To, References or Content-ID of any of them (each message has all of them).
TEST(MailScan, FindsEveryAddressWhereverMailHidesIt) {
  const struct {
    const char* file;
    std::string counts;
  } cases[] = {
      {"base64.eml",
       "1\thtml.base64@example.com\n1\tplain.base64@example.com\n1\treader@example.net\n"
       "1\tsender@example.org\n"},
      // Soft line breaks inside addresses; UTF-8 and Latin-1 parts made UTF-8.
      {"quoted-printable.eml",
       "1\tjörg@example.de\n1\tmüller@example.de\n1\tqp@example.org\n"
       "1\tsupport-team.deutschland@example.com\n1\ttail@example.com\n"
       "1\tverteiler.entwicklung@example.net\n"},
      // Encoded names (one with a comma), an address in a display name read once, a name and
      // address written as one encoded word, a list the parser cannot read whole, an encoded
      // subject, and a Received header whose queue id looks like an address.
      {"encoded-headers.eml",
       "1\tanna@example.it\n1\tbob@example.com\n1\tjane.doe@example.co.uk\n"
       "1\tjuergen@example.de\n1\tlist@example.org\n1\tother@example.org\n1\trcpt@example.com\n"
       "1\tsubject@example.de\n"},
      // &#64;, &lt;...&gt;, a mailto: link and its text (one occurrence: a link and its text
      // are one), an encoded href, table cells; nothing out of a comment or an image's cid: URL.
      {"html.eml",
       "1\tanna@example.it\n1\thtml@example.org\n1\tleft@example.com\n1\tlink@example.com\n"
       "1\tlt@example.org\n1\tright@example.com\n1\tx@example.org\n"},
      // Multiparts in multiparts, a forwarded message in a forwarded message, an image left
      // alone, and a report quoting a Message-ID and a folded References.
      {"nested.eml",
       "1\talternative@example.net\n1\tdeep@example.net\n1\tinnermost@example.net\n"
       "1\tmiddle.body@example.net\n1\tmiddle@example.net\n1\touter@example.net\n"
       "1\tquoted.from@example.net\n1\trelated@example.net\n"},
      {"utf16-attachment.eml",
       "1\tmüller.zwei@example.de\n1\tutf16.one@example.com\n1\twin@example.org\n"},
      {"utf8-local.eml", "1\tjörg@example.de\n1\tmüller@example.de\n1\tδοκιμή@example.gr\n"},
      // Parts that do not say their charset, or say us-ascii: UTF-16 attachments with their byte
      // order mark (both orders), UTF-8, and windows-1252 with its quotation marks.
      {"undeclared-charset.eml",
       "1\tbom.big@example.com\n1\tbom.little@example.com\n1\tjürgen@example.de\n"
       "1\tmüller.bom@example.de\n1\tquoted@example.com\n1\tundeclared@example.org\n"
       "1\télise@example.fr\n"},
      // Addresses in the headers of parts, read once: descriptions, an external body's server
      // (its phantom headers' Content-ID left out), encoded file names.
      {"part-headers.eml",
       "1\tanna@example.it\n1\tcarol@example.net\n1\tdesc@example.org\n1\tdora@example.com\n"
       "1\terik@example.net\n1\tinner@example.net\n1\tinnerdesc@example.net\n"
       "1\tmailserv@example.org\n1\tparts@example.org\n"},
      // A report whose multipart lost its boundary: its whole body read as text, quoted
      // Message-IDs left out.
      {"lost-boundary.eml",
       "1\tbounced@example.org\n1\tlist-request@example.net\n1\tmailer-daemon@example.org\n"
       "1\toriginal@example.net\n1\trcpt.unknown@example.com\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.file);
    const Outcome outcome = RunWith({"-q", "--addresses", "--counts", Fixture(row.file)});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, row.counts);
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(MailScan, MailIsOnWithAddressesAndOptInWithTheDelimitedStrings) {
  const std::string box = Fixture("base64.eml");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      // As plain text: the Message-IDs are items and the base64 parts hide their addresses.
      {"--addresses --no-mail",
       {"--addresses", "--no-mail"},
       "1\tmsg1.1234@mail.example.com\n2\tparent1@mail.example.com\n1\treader@example.net\n"
       "1\troot1@mail.example.com\n1\tsender@example.org\n"},
      {"the delimited strings",
       {},
       "1\t<msg1.1234@mail.example.com\n2\t<parent1@mail.example.com\n1\t<reader@example.net\n"
       "1\t<root1@mail.example.com\n1\t<sender@example.org\n"},
      // Each decoded header block and text part a text of its own, scanned by the same rules.
      {"the delimited strings with --mail",
       {"--mail"},
       "1\t<reader@example.net\n1\t<sender@example.org\n1\thtml.base64@example.com\n"
       "1\tplain.base64@example.com\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"-q", "--counts", box});
    const Outcome outcome = RunWith(args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, row.out);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--mail", "--no-mail", box}, {"--merge", "--mail", box}}) {
    SCOPED_TRACE(args[1]);
    const Outcome outcome = RunWith(args);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
  }
}

// A mailbox from a file, from a pipe and inside an archive: the damaged message is named, the
// others count, and the exit status tells of the trouble.
// The headers that name a message, its parts or other messages hold no address, however much
// their values look like ones.
TEST(MailScan, IdentifierHeadersAreNeverItems) {
  const TempDir dir;
  const std::string message = dir / "message.eml";
  for (const std::string name :
       {"Message-ID", "Resent-Message-ID", "Original-Message-ID", "In-Reply-To", "References",
        "Content-ID", "Supersedes", "Original-Envelope-ID"}) {
    SCOPED_TRACE(name);
    WriteFile(message, "From: a@example.org\n" + name + ": <id.1@mail.example.org>\n\nText.\n");
    const Outcome outcome = RunWith({"-q", "--addresses", "--counts", message});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "1\ta@example.org\n");
  }
}

TEST(MailScan, DamagedMessageIsNamedAndTheOthersCount) {
  const std::string counts =
      "1\tbody.one@example.com\n1\tbody.three@example.com\n1\tfirst@example.com\n"
      "1\tthird@example.com\n";
  const std::string box = Fixture("box.mbox");
  const Outcome file = RunWith({"-q", "--addresses", "--counts", box});
  EXPECT_EQ(file.status, 2);
  EXPECT_EQ(file.out, counts);
  EXPECT_EQ(file.err,
            "quav-scan: " + box + ":message 2: damaged message: no header after its From line.\n");

  const Outcome piped =
      RunWith({"-q", "--addresses", "--counts", "-"}, testing::PipeHolding(testing::ReadFile(box)));
  EXPECT_EQ(piped.status, 2);
  EXPECT_EQ(piped.out, counts);
  EXPECT_EQ(piped.err,
            "quav-scan: (standard input):message 2: damaged message: no header after "
            "its From line.\n");

  // Named pipes are sniffed as standard input is: a shell's process substitution (a pipe named
  // /dev/fd/N) and a FIFO.
  const int pipe = testing::PipeHolding(testing::ReadFile(box));
  const std::string substituted = "/dev/fd/" + std::to_string(pipe);
  const Outcome named = RunWith({"-q", "--addresses", "--counts", substituted});
  close(pipe);
  EXPECT_EQ(named.status, 2);
  EXPECT_EQ(named.out, counts);
  EXPECT_EQ(named.err, "quav-scan: " + substituted +
                           ":message 2: damaged message: no header after its From line.\n");
  const TempDir dir;
  const std::string fifo = dir / "box.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string bytes = testing::ReadFile(box);
    if (fd >= 0 && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ADD_FAILURE() << "short write";
    }
    if (fd >= 0) close(fd);
  });
  const Outcome fromFifo = RunWith({"-q", "--addresses", "--counts", fifo});
  writer.join();
  EXPECT_EQ(fromFifo.status, 2);
  EXPECT_EQ(fromFifo.out, counts);

  // What cannot seek is copied before it is read, and the copy tells how far it has come.
  const std::string bytes = testing::ReadFile(box);
  StringSource slow(bytes, 100);
  std::uint64_t copied = 0;
  int pieces = 0;
  mail::MessageReader reader(slow, "box", mail::MailFormat::kMbox, {}, [&](std::uint64_t n) {
    copied += n;
    ++pieces;
  });
  EXPECT_EQ(copied, bytes.size());
  EXPECT_GT(pieces, 1);

  const Outcome counted = RunWith({"--addresses", "--files-with-counts", "-c", box});
  EXPECT_EQ(counted.out, "4\n");
  EXPECT_THAT(counted.err, ::testing::HasSubstr(box + "\t4\t4\n"));
}

// A damaged message followed by a "From " line the parser cannot read (cut by the end of the
// input) once sent the reader back to the start of the mailbox, over and over.
TEST(MailScan, DamagedMessageBeforeACutFromLineEnds) {
  const TempDir dir;
  const std::string box = dir / "cut.mbox";
  WriteFile(box,
            "From a@example.org Mon Jan  1 10:00:00 2024\nFrom: a@example.org\n\nbody\n"
            "From nobody Mon Jan  1 10:00:00 2024\nthis is no header line\n\n"
            "From b@example.org Mon Jan");
  const Outcome outcome = RunWith({"-q", "--addresses", box});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.out, "a@example.org\n");
  EXPECT_THAT(outcome.err, ::testing::HasSubstr(box + ":message 2: damaged message"));
}

TEST(MailScan, MessagesInsideAnArchive) {
  const Outcome outcome = RunWith({"-q", "--addresses", "-z", "-H", "-u", Fixture("mail.tar")});
  const std::string tar = Fixture("mail.tar");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(
      outcome.out,
      tar + ":inbox/html.eml:anna@example.it\n" + tar +
          ":inbox/base64.eml:html.base64@example.com\n" + tar +
          ":inbox/html.eml:html@example.org\n" + tar + ":inbox/html.eml:left@example.com\n" + tar +
          ":inbox/html.eml:link@example.com\n" + tar + ":inbox/html.eml:lt@example.org\n" + tar +
          ":inbox/base64.eml:plain.base64@example.com\n" + tar +
          ":inbox/base64.eml:reader@example.net\n" + tar + ":inbox/html.eml:right@example.com\n" +
          tar + ":inbox/base64.eml:sender@example.org\n" + tar + ":inbox/html.eml:x@example.org\n");
}

// A message cut short inside its parts is read as far as it goes, with a warning; one that is
// only headers is whole, and says nothing.
TEST(MailScan, TruncatedMessageIsReadWithAWarning) {
  const TempDir dir;
  const struct {
    const char* name;
    std::string text;
    std::string out;
    bool warned;
  } rows[] = {
      {"cut.eml",
       "From: a@example.org\nContent-Type: multipart/mixed; boundary=XX\n\n--XX\n"
       "Content-Type: text/plain\n\ncut@example.com and more",
       "a@example.org\ncut@example.com\n", true},
      {"headers.eml", "From: a@example.org\nTo: b@example.org\nSubject: none\n",
       "a@example.org\nb@example.org\n", false},
      {"headers.mbox",
       "From x Mon Jan  1 10:00:00 2024\nFrom: a@example.org\n\n"
       "From x Mon Jan  1 10:00:00 2024\nFrom: b@example.org\n",
       "a@example.org\nb@example.org\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = dir / row.name;
    WriteFile(file, row.text);
    const Outcome outcome = RunWith({"-q", "--addresses", file});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, row.warned ? "quav-scan: warning: " + file +
                                            ": truncated message, read as far as it goes\n"
                                      : "");
  }
}

// A message holds more than GMime is given of one message: it is read as far as the bound as
// mail and the rest as text, with a warning that names what was cut, and nothing read before the
// bound is lost; the next message of the mailbox is read as mail again.
TEST(MailBounds, StructurePastTheBoundIsReadAsText) {
  const TempDir dir;
  std::string parts = "From: first@example.org\nContent-Type: multipart/mixed; boundary=b\n\n";
  for (int i = 0; i < 10005; ++i) {
    parts += "--b\nContent-Type: text/plain\n\np" + std::to_string(i) + "@example.com\n";
  }
  parts += "--b--\n";
  std::string headers = "From: first@example.org\n";
  for (int i = 0; i < 50001; ++i) headers += "X-Count: " + std::to_string(i) + "\n";
  headers += "Reply-To: late@example.org\n\nbody@example.com\n";
  // Parts nested past GMime's bound: the good headers and the parts read before it count.
  std::string nested = "From: good@example.org\nContent-Type: multipart/mixed; boundary=b0\n\n";
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    nested += "--b" + n + "\n\nlevel" + n + "@example.com\n--b" + n +
              "\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "\n\n";
  }
  const std::string next = "From x Mon Jan  1 10:00:00 2024\nFrom: next@example.org\n\n";
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> found;  // some of the items, each once
    long count;                      // of every item, or 0
    std::string warning;
  } rows[] = {
      {"parts.eml",
       parts,
       {"first@example.org", "p0@example.com", "p10004@example.com"},
       10006,
       "parts.eml: more than 10000 parts, the rest read as text"},
      {"parts.mbox",
       "From x Mon Jan  1 10:00:00 2024\n" + parts + next,
       {"first@example.org", "p10004@example.com", "next@example.org"},
       10007,
       "parts.mbox:message 1: more than 10000 parts, the rest read as text"},
      {"headers.eml",
       headers,
       {"first@example.org", "late@example.org", "body@example.com"},
       3,
       "headers.eml: more than 50000 header lines, the rest read as text"},
      {"nested.eml",
       nested,
       {"good@example.org", "level0@example.com", "level1000@example.com"},
       0,
       "nested.eml: parts nested too deep"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = dir / row.name;
    WriteFile(file, row.text);
    const Outcome counted = RunWith({"-q", "--counts", "--addresses", file});
    EXPECT_EQ(counted.status, 0);
    for (const std::string& item : row.found) {
      EXPECT_THAT("\n" + counted.out, ::testing::HasSubstr("\n1\t" + item + "\n")) << item;
    }
    EXPECT_THAT(counted.err, ::testing::HasSubstr(row.warning));
    long total = 0;
    std::istringstream lines(counted.out);
    for (std::string line; std::getline(lines, line);) total += std::stol(line);
    if (row.count != 0) {
      EXPECT_EQ(total, row.count);
    }
  }
}

// One message of a million parts, read in a child: within the memory of a long message, and
// under a limit on the address space it ends with an exit status, never an abort.
TEST(MailBounds, MillionPartsInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  const TempDir dir;
  const std::string file = dir / "parts.eml";
  {
    std::string bytes = "From: a@example.org\nContent-Type: multipart/mixed; boundary=b\n\n";
    bytes.reserve(bytes.size() + std::size_t{8} * 1000000);
    for (int i = 0; i < 1000000; ++i) bytes += "--b\n\nx\n";
    WriteFile(file, bytes);
  }
  const struct {
    const char* name;
    bool limited;
  } rows[] = {{"peak memory", false}, {"limited address space", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.limited && !testing::AddressSpaceLimitsHold()) continue;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (row.limited) testing::LimitAddressSpaceToCurrentPlus(std::size_t{192} << 20);
      _exit(RunWith({"-q", "-c", "--addresses", file}).status);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(child, &status, 0, &usage), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    if (row.limited) {
      EXPECT_THAT(WEXITSTATUS(status), ::testing::AnyOf(0, 2));
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_LE(usage.ru_maxrss, 64 * 1024) << "KiB at the peak";
    }
  }
}

// Everything a reader gives of every message, in order: names, texts, damage, warnings.
// The messages of a mail reader or documents of a reader, as one string; `ends`: with where each
// ends.
template <typename Messages>
std::string Transcript(Messages& reader, bool ends = false) {
  std::string out;
  while (auto* message = reader.Next()) {
    out += "== " + message->name() + "\n";
    try {
      while (ByteSource* text = message->Next()) out += ReadAll(*text) + "--\n";
    } catch (const Error& e) {
      out += std::string("damaged: ") + e.what() + "\n";
    }
    for (const std::string& warning : message->Warnings()) out += "warning: " + warning + "\n";
    if (ends) out += "ends at " + std::to_string(message->EndsAt()) + "\n";
  }
  return out;
}

// The documents of `documents` sent through a pipe as the helper program sends them, and
// received at its other end.
std::string TranscriptThroughPipe(inputs::Documents& documents) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  std::thread sender([&] {
    inputs::SendDocuments(documents, fds[1]);
    close(fds[1]);
  });
  std::unique_ptr<inputs::Documents> received =
      inputs::ReceiveDocuments(fds[0], "box", documents.Size(), [] { return "ended early"; });
  std::string transcript = Transcript(*received, true);
  sender.join();
  return transcript;
}

// A mailbox cut into stretches at its "From " lines reads as the whole of it does, wherever the
// cuts fall: the fixtures as messages of one mailbox, messages with no header, one past the
// bound on parts, one cut short at the end. One that does not begin with its "From " line is
// read whole.
TEST(MailStretches, ReadAsTheWholeMailboxReads) {
  const TempDir dir;
  std::string box;
  const std::string from = "From someone@example.org Mon Jan  1 10:00:00 2024\n";
  for (const char* fixture : {"base64.eml", "quoted-printable.eml", "encoded-headers.eml",
                              "html.eml", "nested.eml", "utf16-attachment.eml",
                              "undeclared-charset.eml", "part-headers.eml", "lost-boundary.eml"}) {
    box += from + testing::ReadFile(Fixture(fixture)) + "\n";
    box += from + "no header line here\n\n";
  }
  box += testing::ReadFile(Fixture("box.mbox"));
  box += from + "From: parts@example.org\nContent-Type: multipart/mixed; boundary=b\n\n";
  for (int i = 0; i < 10002; ++i) box += "--b\n\n" + std::to_string(i) + "@example.com\n";
  box += from + from + "From: last@example.org\nContent-Type: multipart/mixed; boundary=c\n\n" +
         "--c\n\ncut@example.org";
  const std::string file = dir / "box.mbox";
  WriteFile(file, box);
  const detail::UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  mail::MailOptions options;
  options.addressHeaders = true;
  mail::MessageReader whole(fd.get(), 0, "box", mail::MailFormat::kMbox, options);
  const std::string expected = Transcript(whole);
  ASSERT_THAT(expected, ::testing::HasSubstr("box:message 2: damaged message"));
  ASSERT_THAT(expected, ::testing::HasSubstr("more than 10000 parts"));
  ASSERT_THAT(expected, ::testing::HasSubstr("truncated message"));
  const struct {
    std::uint64_t least;  // bytes a stretch holds at least
    unsigned most;        // threads
  } cuts[] = {{1, 8}, {9000, 2}, {box.size() / 2, 2}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(std::to_string(cut.least) + " bytes, " + std::to_string(cut.most) + " threads");
    mail::MessageReader reader(fd.get(), 0, "box", mail::MailFormat::kMbox, options);
    std::vector<std::unique_ptr<mail::MessageReader>> stretches =
        reader.Stretches(cut.most, cut.least);
    EXPECT_GT(stretches.size(), 1u);
    std::string transcript;
    std::uint64_t size = 0;
    for (auto& stretch : stretches) {
      transcript += Transcript(*stretch);
      size += stretch->Size();
    }
    EXPECT_EQ(size, box.size());
    EXPECT_EQ(transcript, expected);
    // Each stretch as the helper program reads it, and as its reader receives it.
    std::string received;
    for (const mail::MessageReader::Stretch& stretch : reader.Cut(cut.most, cut.least)) {
      const auto of = [&] {
        return inputs::AsDocuments(mail::MessageReader::OfStretch(
            fd.get(), stretch, "box", mail::MailFormat::kMbox, options));
      };
      const std::string here = Transcript(*of(), true);
      const std::string sent = TranscriptThroughPipe(*of());
      EXPECT_EQ(sent, here);
      received += sent;
    }
    EXPECT_THAT(received, ::testing::HasSubstr("box:message 2: damaged message"));
  }
  WriteFile(file, "what stands before the first From line\n" + box);
  const detail::UniqueFd junkFirst(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  mail::MessageReader reader(junkFirst.get(), 0, "box", mail::MailFormat::kMbox, options);
  EXPECT_THAT(reader.Stretches(8, 1), ::testing::IsEmpty());
}

// The items, counts, parts, errors and warnings of a scan, as one string.
std::string Summary(const inputs::ScanReport& report) {
  std::string out = "total " + std::to_string(report.total) + "\n";
  report.list.ForEachDistinct([&](std::string_view item, std::uint64_t count) {
    ((out += std::to_string(count)) += '\t') += std::string(item) + "\n";
  });
  for (const inputs::PartResult& part : report.parts) {
    out += part.name + " " + std::to_string(part.items) + "\n";
    if (part.error) {
      try {
        std::rethrow_exception(part.error);
      } catch (const std::exception& e) {
        out += std::string("error: ") + e.what() + "\n";
      }
    }
    for (const std::string& warning : part.warnings) out += "warning: " + warning + "\n";
  }
  return out;
}

// A mailbox large enough to be cut gives the same items, parts, errors and warnings on one
// thread and on several, from a file and from a pipe.
TEST(MailStretches, ScanOnThreadsAsOnOne) {
  const TempDir dir;
  const std::string from = "From someone@example.org Mon Jan  1 10:00:00 2024\n";
  std::string box = testing::ReadFile(Fixture("box.mbox"));
  for (const char* fixture : {"base64.eml", "html.eml", "nested.eml", "utf16-attachment.eml"}) {
    box += from + testing::ReadFile(Fixture(fixture)) + "\n" + from + "no header line\n\n";
  }
  // Long plain messages, cheap to parse: the mailbox is large enough to be cut.
  std::string body;
  for (int line = 0; line < 200; ++line) body += "a line of text of a long message body\n";
  for (int i = 0; box.size() < 2 * mail::MessageReader::kLeastStretch + (1 << 20); ++i) {
    box += from + "From: sender" + std::to_string(i % 500) + "@example.org\n\n" + body + "line" +
           std::to_string(i) + "@example.com\n";
    if (i % 300 == 0) box += from + "no header line\n\n";
  }
  const std::string file = dir / "box.mbox";
  WriteFile(file, box);
  inputs::InputsJob job;
  job.rules = addresses::AddressRules();
  job.readers = {&inputs::MailReader()};
  const auto scan = [&](unsigned threads, bool piped) {
    job.threads = threads;
    if (!piped) return Summary(inputs::ScanInputs({file}, job));
    int fds[2];
    if (pipe(fds) != 0) return std::string("no pipe");
    std::thread writer([&] {
      for (std::size_t at = 0; at < box.size();) {
        const ssize_t n = write(fds[1], box.data() + at, box.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      close(fds[1]);
    });
    job.inputFd = fds[0];
    std::string summary = Summary(inputs::ScanInputs({"-"}, job));
    writer.join();
    close(fds[0]);
    return summary;
  };
  const std::string expected = scan(1, false);
  ASSERT_THAT(expected, ::testing::HasSubstr("damaged message"));
  const std::string helper = inputs::StretchHelper();
  ASSERT_FALSE(helper.empty()) << "no quav-mail-worker beside the test";
  const struct {
    const char* name;
    unsigned threads;
    bool piped;
    std::string helper;  // reads the stretches ("": each thread reads its own)
  } rows[] = {{"two threads, on helpers", 2, false, helper},
              {"a pipe, eight threads, on helpers", 8, true, helper},
              {"eight threads, read on them", 8, false, ""},
              {"helpers that cannot be started", 4, false, dir / "missing-helper"},
              // As under an emulator, where the program that could not be run is told only by
              // the status 127 of the process started for it.
              {"helpers that the system cannot run", 4, false, dir / "exits-127"}};
  WriteFile(dir / "exits-127", "#!/bin/sh\nexit 127\n");
  ASSERT_EQ(chmod((dir / "exits-127").c_str(), 0755), 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const inputs::ScopedStretchHelper chosen(row.helper);
    std::string summary = scan(row.threads, row.piped);
    if (row.piped) {
      // Only the name differs.
      for (std::size_t at; (at = summary.find("(standard input)")) != std::string::npos;) {
        summary.replace(at, std::string_view("(standard input)").size(), file);
      }
    }
    EXPECT_EQ(summary, expected);
  }
}

// A helper that stops before it sent its stretch makes the mailbox an error that says so.
TEST(MailStretches, AHelperThatStopsIsAnError) {
  const TempDir dir;
  std::string box;
  for (int i = 0; box.size() < 2 * mail::MessageReader::kLeastStretch + (1 << 20); ++i) {
    box += "From someone@example.org Mon Jan  1 10:00:00 2024\nFrom: a@example.org\n\n" +
           std::string(4000, 'x') + "\n";
  }
  WriteFile(dir / "box.mbox", box);
  const inputs::ScopedStretchHelper stops("/bin/false");
  inputs::InputsJob job;
  job.rules = addresses::AddressRules();
  job.readers = {&inputs::MailReader()};
  job.threads = 4;
  EXPECT_EQ(Summary(inputs::ScanInputs({dir / "box.mbox"}, job)),
            "total 0\n" + dir / "box.mbox" + " 0\nerror: " + dir / "box.mbox" +
                ": the helper reading its messages from 1 on stopped with exit status 1\n");
}

TEST(MailSniff, TellsMailFromOtherText) {
  using mail::MailFormat;
  const struct {
    const char* name;
    std::string head;
    MailFormat format;
  } cases[] = {
      {"mbox", "From a@b.org Mon Jan  1 10:00:00 2024\nReturn-Path: <a@b.org>\n",
       MailFormat::kMbox},
      {"a message", "Return-Path: <a@b.org>\nReceived: from x\n\tby y\nSubject: hi\n\nbody",
       MailFormat::kMessage},
      {"a message with CR LF", "Date: Mon, 1 Jan 2024\r\nFrom: a@b.org\r\n\r\n",
       MailFormat::kMessage},
      {"headers cut short by the bytes looked at", "From: a@b.org\nTo: c@d.org\nX-Lon",
       MailFormat::kMessage},
      {"a mail system's headers first", "ARC-Seal: i=1; a=rsa\n\tb=xyz\nX-Gm-Message-State: A\n",
       MailFormat::kMessage},
      {"a From line before prose", "From the start of it\nwe knew\n", MailFormat::kNone},
      {"dpkg's status file", "Package: a\nStatus: install ok installed\nMaintainer: x\n",
       MailFormat::kNone},
      {"one header only", "Subject: hi\n\nbody\n", MailFormat::kNone},
      {"prose", "Note: this is text\nnot a header\n", MailFormat::kNone},
      {"a folded line first", " From: a@b.org\nTo: c@d.org\n", MailFormat::kNone},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(inputs::AnnounceMail(reinterpret_cast<const unsigned char*>(row.head.data()),
                                   row.head.size()),
              row.format);
  }
}

// The filters that read a part's text, fed a few bytes at a time, so that their decisions never
// hang on where a read ends.
TEST(MailText, QuotedIdentifiersAndHtmlAtAnyPieceSize) {
  const std::string quoted =
      "Text Message-ID: <kept@x.org>\n  Message-id: <a@x.org>\n>  <b@x.org>\n"
      "> references: <c@x.org>\n <222@x.org>\n\t<333@x.org>\nFrom: d@x.org\n <e@x.org>\n"
      "Content-IDs are no header\n";
  const auto blank = [](std::string_view line) { return std::string(line.size(), ' ') + "\n"; };
  const std::string quotedOut =
      "Text Message-ID: <kept@x.org>\n" + blank("  Message-id: <a@x.org>") + blank(">  <b@x.org>") +
      blank("> references: <c@x.org>") + blank(" <222@x.org>") + blank("\t<333@x.org>") +
      "From: d@x.org\n <e@x.org>\nContent-IDs are no header\n";
  const std::string html =
      "<p>a&#64;x.org<br>&lt;b@x.org&gt;</p><a href=\"mailto:c&#64;x.org\">c</a><!-- d@x.org -->";
  // Line breaks where p begins and ends and for br. The link's URL where the link ends, as its
  // text does not show the address.
  const std::string htmlOut = "\na@x.org\n\n<b@x.org>\nc\nmailto:c@x.org\n\n";
  for (unsigned seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    StringSource ids = StringSource::RandomPieces(quoted, seed);
    mail::QuotedIds filter(ids);
    EXPECT_EQ(ReadAll(filter), quotedOut);
    StringSource markup = StringSource::RandomPieces(html, seed);
    mail::HtmlText text(markup);
    EXPECT_EQ(ReadAll(text), htmlOut);
  }
  // A part longer than what the parser is given at a time, with a link across where one such
  // chunk ends and the next begins (64 KiB in).
  const std::string pad((std::size_t{64} << 10) - 14, 'w');
  const std::string longHtml = "<p>" + pad + "</p><a href=\"mailto:z&#64;x.org\">z</a>";
  const std::string longOut = "\n" + pad + "\nz\nmailto:z@x.org\n\n";
  for (unsigned seed = 0; seed < 3; ++seed) {
    SCOPED_TRACE(seed);
    StringSource markup = StringSource::RandomPieces(longHtml, seed);
    mail::HtmlText text(markup);
    EXPECT_EQ(ReadAll(text), longOut);
  }
  EXPECT_EQ(mail::WithoutQueueIds("from a by b id <q@x.org> for <r@x.org>; Mon, 1 Jan 2024"),
            "from a by b id  for <r@x.org>; Mon, 1 Jan 2024");
  EXPECT_EQ(mail::WithoutQueueIds("by b ID <q@x.org>"), "by b ID ");
  // Each header that names a message, quoted as a report quotes it.
  for (const std::string name :
       {"Message-ID", "Resent-Message-ID", "Original-Message-ID", "In-Reply-To", "References",
        "Content-ID", "Original-Envelope-ID"}) {
    SCOPED_TRACE(name);
    const std::string line = "> " + name + ": <id@x.org>";
    StringSource ids = StringSource::RandomPieces(line + "\nkept@x.org\n", 1);
    mail::QuotedIds filter(ids);
    EXPECT_EQ(ReadAll(filter), blank(line) + "kept@x.org\n");
  }
}

// Text with each run of white space made one space, and none at either end: how two readers of
// HTML that break lines in different places are compared (where this program's reader breaks
// them is tested on its own).
std::string Spaced(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string HtmlAt(const std::string& html, unsigned seed) {
  StringSource markup = StringSource::RandomPieces(html, seed);
  mail::HtmlText text(markup);
  return ReadAll(text);
}

// The mail reader reads HTML as libxml2's HTML parser does, but for where lines break (libxml2
// adds the html and body elements a document leaves out, and runs the text of a script into the
// text after it): the cases that matter around an address, and random documents of them.
TEST(MailText, HtmlReadAsLibxml2ReadsIt) {
  const struct {
    const char* name;
    std::string html;
    const char* unlikeLibxml2 = nullptr;  // what this reader gives instead, and why
  } cases[] = {
      {"references", "a&#64;x.org &#x40; &amp;&lt;b@x.org&gt; &eacute;&nbsp;&apos;&quot;"},
      {"references that are none", "a&b c&#; d&#0; e&#xD800; &nosuch; &amp f&#64g &#1114112;"},
      {"attributes", "<img alt='a@x.org' title=\"b &amp; c@x.org\" src=cid:i@x.org data=x>"},
      {"links", "<a href=\"mailto:l@x.org\">l@x.org</a> <a href='MAILTO:m@x.org?s=1'>me</a>"},
      {"a link left open", "<a href=\"mailto:o@x.org\">write"},
      {"comments and declarations", "<!DOCTYPE html><!-- c@x.org -->t<!---->u<?x y?>v"},
      {"script and style, whose text libxml2 runs into the text after it",
       "<p>a<script>var s = '<b>s@x.org</b>';</script><style>p{}</style>w@x.org</p>",
       "a var s = '<b>s@x.org</b>'; p{} w@x.org"},
      {"blocks", "<table><tr><td>a@x.org</td><td>b@x.org</td></tr></table><ul><li>c</li></ul>"},
      {"case", "<P>x</P><A HREF=\"mailto:u@x.org\">U</A><SCRIPT>z</Script>"},
      {"stray < and </", "1 < 2 <3 a</ b <> c@x.org"},
      {"self-closing and void", "<br/>a<br>b<hr />c<img src=\"x\">d"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string expected = row.unlikeLibxml2 != nullptr
                                     ? std::string(row.unlikeLibxml2)
                                     : Spaced(testing::HtmlTextByLibxml2(row.html));
    EXPECT_EQ(Spaced(HtmlAt(row.html, 0)), expected);
    EXPECT_EQ(Spaced(HtmlAt(row.html, 7)), expected);
  }
  // Random documents of well-formed pieces, read a few bytes at a time.
  const std::vector<std::string> pieces = {"word ",
                                           "a@x.org",
                                           " b.c@y.example.org ",
                                           "&#64;",
                                           "&#x40;",
                                           "&amp;",
                                           "&lt;",
                                           "&gt;",
                                           "&eacute;",
                                           "&nbsp;",
                                           "<br>",
                                           "<b>bold</b>",
                                           "<span class=\"k\">in</span>",
                                           "<!-- h@x.org -->",
                                           "<a href=\"mailto:l@x.org\">l@x.org</a>",
                                           "<a href='mailto:m@x.org'>write</a>",
                                           "<img src=\"cid:i@x.org\" alt='p@x.org'>",
                                           "<p>par</p>",
                                           "<div>d&#64;x.org</div>",
                                           "<table><tr><td>t@x.org</td></tr></table>",
                                           "\n"};
  std::mt19937 random(17);
  for (int round = 0; round < 300; ++round) {
    std::string html;
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) html += pieces[random() % pieces.size()];
    SCOPED_TRACE(html);
    ASSERT_EQ(Spaced(HtmlAt(html, static_cast<unsigned>(round))),
              Spaced(testing::HtmlTextByLibxml2(html)));
  }
}

TEST(MailText, UndeclaredCharsetAtAnyPieceSize) {
  // UTF-16 by its byte order mark, else UTF-8 where it is valid and windows-1252 byte by byte
  // where it is not, wherever a read cuts a character.
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } guesses[] = {
      {"UTF-16LE", std::string("\xFF\xFEG\0r\0\xFC\0\x3D\xD8\x00\xDE!", 13), "Grü😀\xFF"},
      {"UTF-16BE, a lone surrogate", std::string("\xFE\xFF\0a\xD8\x3D\0b", 8),
       "a\xFF"
       "b"},
      {"UTF-8 with its mark",
       "\xEF\xBB\xBFGr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x98\x80",
       "Grüße 😀"},
      {"windows-1252", "\x93J\xF6rg\x94 \x80 \x81", "“Jörg” € \xC2\x81"},
      {"both in one text", "M\xC3\xBCller, M\xFCller", "Müller, Müller"},
      {"no valid UTF-8", "\xC0\xAF \xED\xA0\x80 \xF4\x90 \xE2\x82",
       "À¯ í\xC2\xA0€ ô\xC2\x90 â\xE2\x80\x9A"},
      {"overlong forms", "\xE0\x80\xAF \xF0\x80\x80\xAF", "à€¯ ð€€¯"},
      {"short", "\xFF", "ÿ"},
      {"empty", "", ""},
  };
  for (const auto& row : guesses) {
    for (unsigned seed = 0; seed < 8; ++seed) {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(seed));
      StringSource bytes = StringSource::RandomPieces(row.in, seed);
      mail::GuessedText text(bytes);
      EXPECT_EQ(ReadAll(text), row.out);
    }
  }
}

}  // namespace
}  // namespace quav::cli
