#include "mail/mail_reader.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/error.h"
#include "engine/platform/unique_fd.h"
#include "mail/guessed_text.h"
#include "mail/html_text.h"
#include "mail/quoted_ids.h"

namespace quav::mail {
namespace {

bool EndsWithName(std::string_view name, std::string_view end) {
  return name.size() >= end.size() && SameHeaderName(name.substr(name.size() - end.size()), end);
}

// Headers that name messages, never people: their "id@host" looks like an address and is none.
bool IsIdentifierHeader(std::string_view name) {
  return EndsWithName(name, "Message-ID") || SameHeaderName(name, "References") ||
         SameHeaderName(name, "In-Reply-To") || SameHeaderName(name, "Content-ID") ||
         SameHeaderName(name, "Supersedes") || SameHeaderName(name, "Original-Envelope-ID");
}

Error Damaged(const std::string& name, const std::string& detail) {
  return Error(ErrorKind::kInOut, CodeForSystemError(EIO), name + ": " + detail);
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct Unref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

struct FreeOptions {
  void operator()(GMimeParserOptions* options) const { g_mime_parser_options_free(options); }
};

// What GMime's parser found wrong with the message it is reading. It reads on past most faults
// (a stray line among the headers, a multipart without its boundary or its end), and so does
// this program; only where it gives up on parts of a message is the message damaged.
struct ParseState {
  std::string damage;
  bool truncated = false;
  // Address lists the parser could not read whole, so far.
  int badLists = 0;
  static void Warn(gint64, GMimeParserWarning code, const gchar*, gpointer self) {
    auto* state = static_cast<ParseState*>(self);
    switch (code) {
      case GMIME_WARN_INVALID_ADDRESS_LIST:
        ++state->badLists;
        break;
      case GMIME_WARN_TRUNCATED_MESSAGE:
        state->truncated = true;
        break;
      case GMIME_CRIT_NESTING_OVERFLOW:
        if (state->damage.empty()) state->damage = "parts nested too deep to be read";
        break;
      default:
        break;
    }
  }
};

// Bytes read from a GMime stream, decoded by its filters.
class StreamSource : public ByteSource {
 public:
  StreamSource(Ref<GMimeStream> stream, std::string name)
      : stream_(std::move(stream)), name_(std::move(name)) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    if (done_) return 0;
    const ssize_t got = g_mime_stream_read(stream_.get(), buffer, size);
    if (got < 0) {
      throw Error(ErrorKind::kInOut, CodeForSystemError(errno != 0 ? errno : EIO),
                  name_ + ": " + std::strerror(errno != 0 ? errno : EIO), errno);
    }
    if (got == 0) done_ = g_mime_stream_eos(stream_.get()) != 0;
    return static_cast<std::size_t>(got);
  }

 private:
  Ref<GMimeStream> stream_;
  std::string name_;
  bool done_ = false;
};

class StringText : public ByteSource {
 public:
  explicit StringText(std::string text) : text_(std::move(text)) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min(size, text_.size() - at_);
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// The content of `part` with its transfer encoding undone and its charset made UTF-8, and
// whether its charset is still to be guessed (see GuessedText): when the part names none, names
// us-ascii (which 8-bit bytes belie, and ASCII reads the same either way) or names one that
// cannot be converted.
struct Decoded {
  Ref<GMimeStream> stream;
  bool guess = false;
};
Decoded DecodedContent(GMimeObject* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return {};
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  if (raw == nullptr) return {};
  g_mime_stream_reset(raw);
  Ref<GMimeStream> filtered(g_mime_stream_filter_new(raw));
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 ||
      encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    Ref<GMimeFilter> decode(g_mime_filter_basic_new(encoding, FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decode.get());
  }
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  if (charset == nullptr || SameHeaderName(charset, "us-ascii") ||
      SameHeaderName(charset, "ascii")) {
    return {std::move(filtered), true};
  }
  if (SameHeaderName(charset, "utf-8") || SameHeaderName(charset, "utf8")) {
    return {std::move(filtered), false};
  }
  Ref<GMimeFilter> convert(g_mime_filter_charset_new(charset, "UTF-8"));
  if (!convert) return {std::move(filtered), true};
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), convert.get());
  return {std::move(filtered), false};
}

// The address of every mailbox of `list`, one a line, groups opened.
void AddAddresses(GMimeParserOptions* options, InternetAddressList* list, std::string& out) {
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      AddAddresses(options, internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)),
                   out);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(address)) continue;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    if (addr == nullptr) continue;
    if (std::strchr(addr, '@') != nullptr) {
      out += addr;
    } else {
      // No address where the parser looked for one, as when a mailer wrote the name and the
      // address as one encoded word: the name and that word are read as text, decoded.
      const char* name = internet_address_get_name(address);
      if (name != nullptr) (out += name) += ' ';
      char* decoded = g_mime_utils_header_decode_text(options, addr);
      if (decoded != nullptr) out += decoded;
      g_free(decoded);
    }
    out += '\n';
  }
}

// The texts of one message as the header comment lists them, planned when it is parsed and
// read one at a time.
class Message : public MessageTexts {
 public:
  Message(std::string name, GMimeParserOptions* parserOptions, ParseState& state,
          const MailOptions& options)
      : name_(std::move(name)), parserOptions_(parserOptions), state_(state), options_(options) {}

  void Plan(GMimeMessage* message) {
    AddHeaders(message);
    Walk(g_mime_message_get_mime_part(message), 0, true);
    if (!addresses_.empty()) texts_.insert(texts_.begin() + 1, {Kind::kString, addresses_});
  }
  void SetDamage(std::string damage) { damage_ = std::move(damage); }
  void Warn(std::string warning) { warnings_.push_back(std::move(warning)); }
  const std::vector<std::string>& Warnings() const override { return warnings_; }
  void SetEnd(std::uint64_t end) { end_ = end; }
  const std::string& name() const override { return name_; }

  ByteSource* Next() override {
    if (!damage_.empty()) throw Damaged(name_, "damaged message: " + damage_);
    ids_.reset();
    html_.reset();
    guessed_.reset();
    current_.reset();
    if (next_ == texts_.size()) return nullptr;
    Text& text = texts_[next_++];
    switch (text.kind) {
      case Kind::kString:
        current_ = std::make_unique<StringText>(std::move(text.text));
        return current_.get();
      case Kind::kBody:
        current_ = std::make_unique<StringText>(std::move(text.text));
        ids_ = std::make_unique<QuotedIds>(*current_);
        return ids_.get();
      case Kind::kPart:
      case Kind::kHtml:
      case Kind::kHeaders: {
        Decoded content = DecodedContent(text.part);
        if (!content.stream) return Next();
        current_ = std::make_unique<StreamSource>(std::move(content.stream), name_);
        ByteSource* decoded = current_.get();
        if (content.guess) {
          guessed_ = std::make_unique<GuessedText>(*current_);
          decoded = guessed_.get();
        }
        if (text.kind == Kind::kHeaders) return HeadersOf(*decoded);
        if (text.kind == Kind::kHtml) {
          html_ = std::make_unique<HtmlText>(*decoded);
          decoded = html_.get();
        }
        ids_ = std::make_unique<QuotedIds>(*decoded);
        return ids_.get();
      }
    }
    return nullptr;
  }
  std::uint64_t EndsAt() const override { return end_; }

 private:
  // kString: headers made text, read as they are; kBody: text of the message's own body, whose
  // quoted identifiers are left out; the others are parts, decoded first.
  enum class Kind { kString, kBody, kPart, kHtml, kHeaders };
  struct Text {
    Kind kind;
    std::string text{};
    GMimeObject* part = nullptr;  // owned by the message
  };

  // The header block of `object` (see the header comment); its address headers go to
  // addresses_ instead, when they are read apart.
  std::string HeaderBlock(GMimeObject* object) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    std::string block;
    const int n = headers != nullptr ? g_mime_header_list_get_count(headers) : 0;
    for (int i = 0; i < n; ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
      const char* name = g_mime_header_get_name(header);
      if (name == nullptr || IsIdentifierHeader(name)) continue;
      const char* value = g_mime_header_get_value(header);
      if (options_.addressHeaders && IsAddressHeader(name)) {
        const char* raw = g_mime_header_get_raw_value(header);
        const int bad = state_.badLists;
        Ref<InternetAddressList> list(
            raw != nullptr ? internet_address_list_parse(parserOptions_, raw) : nullptr);
        if (list && state_.badLists == bad) {
          AddAddresses(parserOptions_, list.get(), addresses_);
        } else if (value != nullptr) {
          // A list the parser cannot read whole ("a@x.org; b@y.org", a name and an address
          // without angle brackets) would lose addresses: it is read as text, decoded.
          (addresses_ += value) += '\n';
        }
        continue;
      }
      block += name;
      block += ": ";
      if (SameHeaderName(name, "Content-Type") || SameHeaderName(name, "Content-Disposition")) {
        AddWithParameters(name, g_mime_header_get_raw_value(header), block);
      } else if (value != nullptr) {
        block += SameHeaderName(name, "Received") ? WithoutQueueIds(value) : value;
      }
      block += '\n';
    }
    return block;
  }

  // A Content-Type or Content-Disposition as GMime reads it: its parameters decoded, those of
  // RFC 2231 (filename*=utf-8''...) and RFC 2047 words alike, each as name="value".
  void AddWithParameters(const char* name, const char* raw, std::string& out) {
    if (raw == nullptr) return;
    GMimeParamList* parameters = nullptr;
    Ref<GMimeContentType> type;
    Ref<GMimeContentDisposition> disposition;
    if (SameHeaderName(name, "Content-Type")) {
      type.reset(g_mime_content_type_parse(parserOptions_, raw));
      if (!type) return;
      char* mime = g_mime_content_type_get_mime_type(type.get());
      if (mime != nullptr) out += mime;
      g_free(mime);
      parameters = g_mime_content_type_get_parameters(type.get());
    } else {
      disposition.reset(g_mime_content_disposition_parse(parserOptions_, raw));
      if (!disposition) return;
      const char* kind = g_mime_content_disposition_get_disposition(disposition.get());
      if (kind != nullptr) out += kind;
      parameters = g_mime_content_disposition_get_parameters(disposition.get());
    }
    const int n = parameters != nullptr ? g_mime_param_list_length(parameters) : 0;
    for (int i = 0; i < n; ++i) {
      GMimeParam* parameter = g_mime_param_list_get_parameter_at(parameters, i);
      const char* key = g_mime_param_get_name(parameter);
      const char* value = g_mime_param_get_value(parameter);
      if (key == nullptr || value == nullptr) continue;
      ((((out += "; ") += key) += "=\"") += value) += '"';
    }
  }

  // The header block of a message: its own headers and those of its body part, which GMime
  // keeps apart (Content-Type, Content-Description ...).
  void AddHeaders(GMimeMessage* message) {
    std::string block = HeaderBlock(GMIME_OBJECT(message));
    GMimeObject* body = g_mime_message_get_mime_part(message);
    if (body != nullptr) block += HeaderBlock(body);
    texts_.push_back({Kind::kString, std::move(block)});
  }

  // `headed`: the header block of `object` is already read, as a message's body part's is.
  void Walk(GMimeObject* object, int depth, bool headed) {
    if (object == nullptr) return;
    if (!headed) {
      std::string block = HeaderBlock(object);
      if (!block.empty()) texts_.push_back({Kind::kString, std::move(block)});
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      if (inner == nullptr) return;
      AddHeaders(inner);
      Walk(g_mime_message_get_mime_part(inner), depth + 1, true);
      return;
    }
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const int n = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < n; ++i) Walk(g_mime_multipart_get_part(multipart, i), depth, false);
      // A multipart whose boundary parameter was cut, or whose boundary never comes, holds its
      // whole body as its prologue: it is read as text, so that such a report or digest still
      // gives the addresses it holds.
      const char* body = n == 0 ? g_mime_multipart_get_prologue(multipart) : nullptr;
      if (body != nullptr && *body != '\0') texts_.push_back({Kind::kBody, body});
      return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (type == nullptr) return;
    const char* media = g_mime_content_type_get_media_type(type);
    const char* sub = g_mime_content_type_get_media_subtype(type);
    if (media == nullptr || sub == nullptr) return;
    if (SameHeaderName(media, "text")) {
      if (SameHeaderName(sub, "html") || SameHeaderName(sub, "xhtml")) {
        texts_.push_back({Kind::kHtml, {}, object});
      } else if (SameHeaderName(sub, "rfc822-headers")) {
        texts_.push_back({Kind::kHeaders, {}, object});
      } else {
        texts_.push_back({Kind::kPart, {}, object});
      }
    } else if (SameHeaderName(media, "message") &&
               (SameHeaderName(sub, "delivery-status") ||
                SameHeaderName(sub, "global-delivery-status"))) {
      texts_.push_back({Kind::kPart, {}, object});
    } else if (SameHeaderName(media, "message") &&
               (SameHeaderName(sub, "rfc822-headers") || SameHeaderName(sub, "global-headers"))) {
      texts_.push_back({Kind::kHeaders, {}, object});
    } else if (SameHeaderName(media, "application") && SameHeaderName(sub, "xhtml+xml")) {
      texts_.push_back({Kind::kHtml, {}, object});
    }
  }

  // The headers that a text/rfc822-headers part holds, read as a message's header block.
  ByteSource* HeadersOf(ByteSource& source) {
    // Headers, not a body: what lies past kMostHeaders is not read.
    constexpr std::size_t kMostHeaders = std::size_t{1} << 20;
    std::string bytes;
    char buffer[16384];
    for (std::size_t got;
         bytes.size() < kMostHeaders && (got = source.Read(buffer, sizeof buffer)) != 0;) {
      bytes.append(buffer, got);
    }
    bytes += "\n\n";
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Ref<GMimeMessage> headers(g_mime_parser_construct_message(parser.get(), parserOptions_));
    std::string saved = std::move(addresses_);
    addresses_.clear();
    const std::size_t before = texts_.size();
    if (headers) AddHeaders(headers.get());
    std::string block = texts_.size() > before ? std::move(texts_.back().text) : std::string();
    texts_.resize(before);
    block += addresses_;
    addresses_ = std::move(saved);
    guessed_.reset();
    current_ = std::make_unique<StringText>(std::move(block));
    return current_.get();
  }

  std::string name_;
  GMimeParserOptions* parserOptions_;
  ParseState& state_;
  const MailOptions& options_;
  std::vector<Text> texts_;
  std::string addresses_;
  std::size_t next_ = 0;
  std::unique_ptr<ByteSource> current_;
  std::unique_ptr<GuessedText> guessed_;
  std::unique_ptr<HtmlText> html_;
  std::unique_ptr<QuotedIds> ids_;
  std::string damage_;
  std::vector<std::string> warnings_;
  std::uint64_t end_ = 0;
};

Error ReadError(const std::string& name, int err) {
  return Error(ErrorKind::kInOut, CodeForSystemError(err), name + ": " + std::strerror(err), err);
}

// A parser of the messages of `fd` from `at` on, on a descriptor of its own.
Ref<GMimeParser> ParserAt(int fd, std::int64_t at, const std::string& name, MailFormat format) {
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw ReadError(name, errno);
  // The stream owns its descriptor from here on, and the parser the stream.
  Ref<GMimeStream> stream(g_mime_stream_fs_new_with_bounds(own, at, -1));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(),
                           format == MailFormat::kMbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  return parser;
}

// Where the first "From " line at or after `from` begins in `fd`, or -1 when there is none.
std::int64_t NextFromLine(int fd, std::int64_t from, const std::string& name) {
  constexpr std::string_view kFrom = "\nFrom ";
  std::vector<char> block(std::size_t{64} << 10);
  // Each block is read from one byte before `from`, so that a line that begins at `from` counts.
  for (std::int64_t at = from - 1;;) {
    ssize_t got;
    do {
      got = pread(fd, block.data(), block.size(), static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw ReadError(name, errno);
    const std::string_view text(block.data(), static_cast<std::size_t>(got));
    const std::size_t found = text.find(kFrom);
    if (found != std::string_view::npos) return at + static_cast<std::int64_t>(found) + 1;
    if (text.size() < block.size()) return -1;
    at += static_cast<std::int64_t>(text.size() - (kFrom.size() - 1));
  }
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
  // `owned`: the descriptor to close at the end, if any.
  State(int descriptor, std::int64_t from, std::string input, MailFormat mailFormat,
        const MailOptions& mailOptions, int owned = -1)
      : spooled(owned),
        fd(descriptor),
        start(from),
        name(std::move(input)),
        format(mailFormat),
        options(mailOptions) {
    InitOnce();
    parserOptions.reset(g_mime_parser_options_new());
    g_mime_parser_options_set_warning_callback(parserOptions.get(), &ParseState::Warn, &parse);
    parser = ParserAt(fd, start, name, format);
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_size > start) {
      size = static_cast<std::uint64_t>(info.st_size - start);
    }
  }

  MessageTexts* Next() {
    texts.reset();
    message.reset();
    if (done) return nullptr;
    parse.damage.clear();
    parse.truncated = false;
    ++number;
    texts = std::make_unique<Message>(
        format == MailFormat::kMbox ? name + ":message " + std::to_string(number) : name,
        parserOptions.get(), parse, options);
    message.reset(g_mime_parser_construct_message(parser.get(), parserOptions.get()));
    if (!message) {
      if (format == MailFormat::kMessage) throw Damaged(name, "damaged message: no header");
      // GMime stops at a "From " line followed by no message, and stays there: the message is
      // damaged, and the mailbox is read on from the next "From " line.
      const gint64 marker = g_mime_parser_get_mbox_marker_offset(parser.get());
      if (number == 1 && marker < start) {
        done = true;  // no "From " line at all: nothing to read
        texts.reset();
        return nullptr;
      }
      // The marker is -1 when the parser saw no "From " line it could read (one cut by the end
      // of the input): the search then goes on past where this parser began, never back.
      const std::int64_t next = NextFromLine(fd, std::max<gint64>(marker, parsedFrom) + 1, name);
      texts->SetDamage("no header after its From line");
      texts->SetEnd(static_cast<std::uint64_t>(
          std::max<std::int64_t>(next >= 0 ? next : marker, start) - start));
      if (next < 0) {
        done = true;
      } else {
        parser = ParserAt(fd, next, name, format);
        parsedFrom = next;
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
    // GMime also calls a message truncated when its input ends after its last header line, with
    // no blank line and no body: a whole message, for a single part. Only a multipart or a
    // forwarded message can be cut short where it shows.
    GMimeObject* body = g_mime_message_get_mime_part(message.get());
    if (parse.truncated && body != nullptr &&
        (GMIME_IS_MULTIPART(body) || GMIME_IS_MESSAGE_PART(body))) {
      texts->Warn(texts->name() + ": truncated message, read as far as it goes");
    }
    texts->SetEnd(static_cast<std::uint64_t>(
        std::max<std::int64_t>(g_mime_parser_tell(parser.get()), start) - start));
    done = format != MailFormat::kMbox || g_mime_parser_eos(parser.get());
    return texts.get();
  }

  detail::UniqueFd spooled;  // the temporary file, when the input was copied
  int fd;
  std::int64_t start;
  std::uint64_t size = 0;           // from `start` to the end of the input
  std::int64_t parsedFrom = start;  // where the current parser began reading
  std::string name;
  MailFormat format;
  MailOptions options;
  ParseState parse;
  std::unique_ptr<GMimeParserOptions, FreeOptions> parserOptions;
  Ref<GMimeParser> parser;
  Ref<GMimeMessage> message;
  std::unique_ptr<Message> texts;  // of `message`, whose parts it points into
  long number = 0;
  bool done = false;
};

MessageReader::MessageReader(int fd, std::int64_t start, std::string name, MailFormat format,
                             const MailOptions& options)
    : state_(std::make_unique<State>(fd, start, std::move(name), format, options)) {}

MessageReader::MessageReader(ByteSource& source, std::string name, MailFormat format,
                             const MailOptions& options,
                             const std::function<void(std::uint64_t)>& copied) {
  detail::UniqueFd spooled(SpoolToTemporaryFile(source, name, copied));
  state_ =
      std::make_unique<State>(spooled.get(), 0, std::move(name), format, options, spooled.get());
  spooled.Release();
}

MessageReader::~MessageReader() = default;

MessageTexts* MessageReader::Next() {
  return state_->Next();
}

std::uint64_t MessageReader::Size() const {
  return state_->size;
}

}  // namespace quav::mail
