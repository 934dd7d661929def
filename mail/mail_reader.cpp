#include "mail/mail_reader.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/error.h"
#include "engine/parallel_parts.h"
#include "engine/platform/unique_fd.h"
#include "mail/mailbox_outline.h"
#include "mail/message_texts.h"

namespace quav::mail {
namespace {

using internal::Blocks;
using internal::Damaged;
using internal::EndsWithName;
using internal::FromLines;
using internal::NextFromLine;
using internal::Outline;
using internal::OutlineAt;
using internal::OwnDescriptor;
using internal::ParseState;
using internal::ReadError;
using internal::Ref;

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct FreeOptions {
  void operator()(GMimeParserOptions* options) const { g_mime_parser_options_free(options); }
};

// A parser of the messages of `fd` from `at` on, on a descriptor of its own.
// `to`: where its input ends, -1 at the end of the file.
Ref<GMimeParser> ParserAt(int fd, std::int64_t at, const std::string& name, MailFormat format,
                          std::int64_t to = -1) {
  const int own = OwnDescriptor(fd);
  if (own < 0) throw ReadError(name, errno);
  // The stream owns its descriptor from here on, and the parser the stream.
  Ref<GMimeStream> stream(g_mime_stream_fs_new_with_bounds(own, at, to));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(),
                           format == MailFormat::kMbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  return parser;
}

}  // namespace

bool SameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

bool IsAddressHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"From",
                                                "To",
                                                "Cc",
                                                "Bcc",
                                                "Reply-To",
                                                "Sender",
                                                "Return-Path",
                                                "Delivered-To",
                                                "Errors-To",
                                                "Mail-Followup-To",
                                                "Mail-Reply-To",
                                                "Disposition-Notification-To",
                                                "Return-Receipt-To",
                                                "X-Original-To",
                                                "Envelope-To",
                                                "X-Envelope-To",
                                                "X-Envelope-From",
                                                "Apparently-To",
                                                "X-Sender",
                                                "X-Beenthere",
                                                "Original-Recipient",
                                                "Approved"};
  if (name.size() > 7 && SameHeaderName(name.substr(0, 7), "Resent-")) {
    name.remove_prefix(7);
    if (SameHeaderName(name, "Date") || EndsWithName(name, "Message-ID")) return false;
    return true;
  }
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view known) { return SameHeaderName(name, known); });
}

// The file a source that cannot seek is copied to, unlinked: gone once it is closed.
int SpoolToTemporaryFile(ByteSource& source, const std::string& name,
                         const std::function<void(std::uint64_t)>& copied) {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string pattern = std::string(dir) + "/quav-mail-XXXXXX";
    fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) unlink(pattern.c_str());
  }
  detail::UniqueFd file(fd);
  const auto fail = [&](int err) {
    return Error(ErrorKind::kInOut, CodeForSystemError(err),
                 name + ": cannot be read as mail: " + dir + ": " + std::strerror(err), err);
  };
  if (!file.valid()) throw fail(errno);
  std::vector<char> buffer(std::size_t{128} << 10);
  for (std::size_t got; (got = source.Read(buffer.data(), buffer.size())) != 0;) {
    for (std::size_t done = 0; done < got;) {
      const ssize_t n = write(file.get(), buffer.data() + done, got - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw fail(errno);
      done += static_cast<std::size_t>(n);
    }
    if (copied) copied(got);
  }
  return file.Release();
}

struct MessageReader::State {
  // The messages from `from` to `to` (-1: the end of the file), the first of them numbered
  // `first`; `owned`: the descriptor to close once no reader needs it, if any.
  State(int descriptor, std::int64_t from, std::int64_t to, long first, std::string input,
        MailFormat mailFormat, const MailOptions& mailOptions,
        std::shared_ptr<detail::UniqueFd> owned = nullptr)
      : spooled(std::move(owned)),
        fd(descriptor),
        start(from),
        end(to),
        name(std::move(input)),
        format(mailFormat),
        options(mailOptions),
        number(first - 1) {
    InitOnce();
    parserOptions.reset(g_mime_parser_options_new());
    g_mime_parser_options_set_warning_callback(parserOptions.get(), &ParseState::Warn, &parse);
    struct stat info {};
    const std::int64_t fileEnd =
        fstat(fd, &info) == 0 ? std::max<std::int64_t>(info.st_size, start) : start;
    if (end < 0) end = fileEnd;
    // A stretch that ends where the next one's "From " line begins gives GMime that line too:
    // GMime ends a message at such a line, and a message at the end of its input otherwise
    // (its last line break, a header block without a body), so the last message of a stretch
    // is parsed as it is in the whole mailbox. The message that line begins is the next
    // stretch's, and is not read here.
    parseEnd = end;
    if (end < fileEnd && end > start) {
      char line[1024];
      const ssize_t got = pread(fd, line, sizeof line, static_cast<off_t>(end));
      const void* nl = got > 0 ? std::memchr(line, '\n', static_cast<std::size_t>(got)) : nullptr;
      parseEnd = nl != nullptr ? end + (static_cast<const char*>(nl) - line) + 1 : fileEnd;
    }
    size = static_cast<std::uint64_t>(end - start);
    parser = ParserAt(fd, start, name, format, parseEnd);
  }

  MessageTexts* Next() {
    texts.reset();
    message.reset();
    if (done) return nullptr;
    parse.damage.clear();
    parse.truncated = false;
    parse.tooDeep = false;
    ++number;
    ++given;
    texts = internal::NewMessage(
        format == MailFormat::kMbox ? name + ":message " + std::to_string(number) : name,
        parserOptions.get(), parse, options);
    cutParser.reset();
    const Outline outline = OutlineAt(blocks, at, format == MailFormat::kMbox);
    if (outline.cut >= 0) return NextCut(outline);
    message.reset(g_mime_parser_construct_message(parser.get(), parserOptions.get()));
    if (!message) {
      if (format == MailFormat::kMessage) throw Damaged(name, "damaged message: no header");
      // GMime stops at a "From " line followed by no message, and stays there: the message is
      // damaged, and the mailbox is read on from the next "From " line.
      const gint64 marker = g_mime_parser_get_mbox_marker_offset(parser.get());
      if (given == 1 && marker < start && !atFromLine) {
        done = true;  // no "From " line at all: nothing to read
        texts.reset();
        return nullptr;
      }
      // The marker is -1 when the parser saw no "From " line it could read (one cut by the end
      // of the input): the search then goes on past where this message began, never back.
      const std::int64_t next = NextFromLine(fd, std::max<gint64>(marker, at) + 1, end, name);
      texts->SetDamage("no header after its From line");
      texts->SetEnd(static_cast<std::uint64_t>(next >= 0 ? next - start : end - start));
      if (next < 0) {
        done = true;
      } else {
        parser = ParserAt(fd, next, name, format, parseEnd);
        parsedFrom = next;
        at = next;
      }
      return texts.get();
    }
    texts->Plan(message.get());
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
    if (parse.damage.empty() &&
        (headers == nullptr || g_mime_header_list_get_count(headers) == 0)) {
      parse.damage = "no header";
    }
    texts->SetDamage(parse.damage);
    if (parse.tooDeep) {
      texts->Warn(texts->name() + ": parts nested too deep, those past GMime's bound not read");
    }
    // GMime also calls a message truncated when its input ends after its last header line, with
    // no blank line and no body: a whole message, for a single part. Only a multipart or a
    // forwarded message can be cut short where it shows.
    GMimeObject* body = g_mime_message_get_mime_part(message.get());
    if (parse.truncated && body != nullptr &&
        (GMIME_IS_MULTIPART(body) || GMIME_IS_MESSAGE_PART(body))) {
      texts->Warn(texts->name() + ": truncated message, read as far as it goes");
    }
    at = std::max<std::int64_t>(g_mime_parser_tell(parser.get()), start);
    texts->SetEnd(static_cast<std::uint64_t>(at - start));
    // In a stretch, the line break before the next stretch's "From " line is the last byte
    // that a message of its own can begin after.
    done = format != MailFormat::kMbox || g_mime_parser_eos(parser.get()) ||
           (parseEnd > end && at >= end - 1);
    return texts.get();
  }

  // The message of `outline`, which holds more than GMime is given of one message: it is parsed
  // up to the cut, and the rest is read as text; the mailbox goes on after it with a parser of
  // its own.
  MessageTexts* NextCut(const Outline& outline) {
    cutParser = ParserAt(fd, outline.begins, name, format, outline.cut);
    message.reset(g_mime_parser_construct_message(cutParser.get(), parserOptions.get()));
    if (message) texts->Plan(message.get());
    texts->AddRange(fd, outline.cut, outline.ends);
    texts->Warn(texts->name() + ": " + outline.why + ", the rest read as text");
    texts->SetEnd(static_cast<std::uint64_t>(outline.ends - start));
    at = outline.ends;
    done = format != MailFormat::kMbox || outline.ends >= end;
    if (!done) {
      parser = ParserAt(fd, at, name, format, parseEnd);
      parsedFrom = at;
    }
    return texts.get();
  }

  // The messages not yet read cut into up to `most` stretches at "From " lines, each numbering
  // its messages on from where the one before it ends.
  std::vector<Stretch> Cut(unsigned most, std::uint64_t least) {
    std::vector<Stretch> stretches;
    const auto leastBytes = static_cast<std::int64_t>(std::max<std::uint64_t>(least, 1));
    if (format != MailFormat::kMbox || given != 0 || most < 2 || end - start < 2 * leastBytes) {
      return stretches;
    }
    // A mailbox begins with its "From " line (that is how it is told); what does not is read
    // whole, as GMime makes out whatever stands before its first one.
    char head[5];
    if (pread(fd, head, sizeof head, static_cast<off_t>(start)) != sizeof head ||
        std::memcmp(head, "From ", sizeof head) != 0) {
      return stretches;
    }
    // More stretches than threads, so that a thread that ends early takes another.
    const std::int64_t count =
        std::min<std::int64_t>(std::int64_t{most} * 4, (end - start) / leastBytes);
    std::vector<std::int64_t> cuts{start};
    for (std::int64_t i = 1; i < count; ++i) {
      const std::int64_t cut = NextFromLine(fd, start + (end - start) * i / count, end, name);
      if (cut < 0) break;
      if (cut > cuts.back()) cuts.push_back(cut);
    }
    if (cuts.size() < 2) return stretches;
    bool shared = true;
    const detail::UniqueFd probe(OwnDescriptor(fd, &shared));
    if (shared) return stretches;  // their parsers would move one another's offset
    cuts.push_back(end);
    // What stands before the first "From " line is no message (GMime passes over it), so the
    // messages of each stretch are its "From " lines.
    const std::vector<long> counts = CountFromLines(cuts, most);
    long first = number + 1;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      // Each stretch after the first begins at a "From " line, even one that GMime cannot read
      // (cut by the end of the input), which the whole mailbox counts as a damaged message.
      stretches.push_back(Stretch{cuts[i], cuts[i + 1], first, i > 0});
      first += counts[i];
    }
    return stretches;
  }

  // The "From " lines of each stretch between `cuts`, counted on up to `most` threads: one
  // thread would read the whole mailbox before the first stretch is read.
  std::vector<long> CountFromLines(const std::vector<std::int64_t>& cuts, unsigned most) const {
    std::vector<long> counts(cuts.size() - 1);
    const std::size_t parts = std::min<std::size_t>(most, counts.size());
    std::vector<std::exception_ptr> errors(parts);
    const auto count = [&](std::size_t k) {
      try {
        for (std::size_t i = k; i < counts.size(); i += parts) {
          counts[i] = FromLines(fd, cuts[i], cuts[i + 1], name);
        }
      } catch (...) {
        errors[k] = std::current_exception();
      }
    };
    if (!RunParts(parts, count)) {
      errors.assign(1, nullptr);
      for (std::size_t i = 0; i < counts.size(); ++i) {
        counts[i] = FromLines(fd, cuts[i], cuts[i + 1], name);
      }
    }
    for (const std::exception_ptr& error : errors) {
      if (error) std::rethrow_exception(error);
    }
    return counts;
  }

  std::vector<std::unique_ptr<MessageReader>> Stretches(unsigned most, std::uint64_t least) {
    std::vector<std::unique_ptr<MessageReader>> stretches;
    for (const Stretch& stretch : Cut(most, least)) {
      stretches.push_back(Of(fd, stretch, name, format, options, spooled));
    }
    return stretches;
  }

  static std::unique_ptr<MessageReader> Of(int fd, const Stretch& stretch, std::string name,
                                           MailFormat format, const MailOptions& options,
                                           std::shared_ptr<detail::UniqueFd> spooled) {
    std::unique_ptr<MessageReader> reader(new MessageReader());
    reader->state_ = std::make_unique<State>(fd, stretch.from, stretch.to, stretch.first,
                                             std::move(name), format, options, std::move(spooled));
    reader->state_->atFromLine = stretch.atFromLine;
    return reader;
  }

  std::shared_ptr<detail::UniqueFd> spooled;  // the temporary file, when the input was copied
  int fd;
  std::int64_t start;
  std::int64_t end;                 // where the messages end, past the last byte read
  std::int64_t parseEnd = 0;        // where GMime's input ends: `end`, or past the next "From "
                                    // line (see the constructor)
  std::uint64_t size = 0;           // from `start` to `end`
  std::int64_t parsedFrom = start;  // where the current parser began reading
  std::string name;
  MailFormat format;
  MailOptions options;
  ParseState parse;
  std::unique_ptr<GMimeParserOptions, FreeOptions> parserOptions;
  Ref<GMimeParser> parser;
  Ref<GMimeParser> cutParser;  // of a message cut short (see NextCut), which it reads
  Blocks blocks{fd, end, name};
  std::int64_t at = start;  // where the next message is looked for
  Ref<GMimeMessage> message;
  std::unique_ptr<internal::MessageBuilder> texts;  // of `message`, whose parts it points into
  long number;                                      // of the current message
  long given = 0;                                   // messages given so far
  bool atFromLine = false;  // the first byte is that of a "From " line (see Stretches)
  bool done = false;
};

MessageReader::MessageReader(int fd, std::int64_t start, std::string name, MailFormat format,
                             const MailOptions& options)
    : state_(std::make_unique<State>(fd, start, -1, 1, std::move(name), format, options)) {}

MessageReader::MessageReader(ByteSource& source, std::string name, MailFormat format,
                             const MailOptions& options,
                             const std::function<void(std::uint64_t)>& copied) {
  auto spooled = std::make_shared<detail::UniqueFd>(SpoolToTemporaryFile(source, name, copied));
  const int fd = spooled->get();
  state_ =
      std::make_unique<State>(fd, 0, -1, 1, std::move(name), format, options, std::move(spooled));
}

MessageReader::MessageReader() = default;

std::vector<std::unique_ptr<MessageReader>> MessageReader::Stretches(unsigned most,
                                                                     std::uint64_t least) {
  return state_->Stretches(most, least);
}

std::vector<MessageReader::Stretch> MessageReader::Cut(unsigned most, std::uint64_t least) {
  return state_->Cut(most, least);
}

std::unique_ptr<MessageReader> MessageReader::OfStretch(int fd, const Stretch& stretch,
                                                        std::string name, MailFormat format,
                                                        const MailOptions& options) {
  return State::Of(fd, stretch, std::move(name), format, options, nullptr);
}

MessageReader::~MessageReader() = default;

MessageTexts* MessageReader::Next() {
  return state_->Next();
}

int MessageReader::Descriptor() const {
  return state_->fd;
}
const std::string& MessageReader::Name() const {
  return state_->name;
}
MailFormat MessageReader::Format() const {
  return state_->format;
}
const MailOptions& MessageReader::Options() const {
  return state_->options;
}

std::uint64_t MessageReader::Size() const {
  return state_->size;
}

}  // namespace quav::mail
