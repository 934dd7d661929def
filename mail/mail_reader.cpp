#include "mail/mail_reader.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <iconv.h>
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
  // Parts nested past GMime's bound, which it gives up on: the parts and headers above them
  // are still read.
  bool tooDeep = false;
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
        state->tooDeep = true;
        break;
      default:
        break;
    }
  }
};

// The content of a part as read from its GMime stream, its transfer encoding (base64,
// quoted-printable, uuencode) undone here rather than through a filter stream: a stream and a
// filter are two objects more to make and free for each part, and GLib frees each under a lock
// that every thread takes.
class DecodedSource : public ByteSource {
 public:
  DecodedSource(GMimeStream* raw, GMimeContentEncoding encoding, std::string name)
      : raw_(raw), name_(std::move(name)) {
    decode_ = encoding == GMIME_CONTENT_ENCODING_BASE64 ||
              encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
              encoding == GMIME_CONTENT_ENCODING_UUENCODE;
    if (decode_) g_mime_encoding_init_decode(&state_, encoding);
  }
  std::size_t Read(char* buffer, std::size_t size) override {
    if (!decode_) return ReadRaw(buffer, size);
    for (;;) {
      if (at_ < out_.size()) {
        const std::size_t n = std::min(size, out_.size() - at_);
        std::memcpy(buffer, out_.data() + at_, n);
        at_ += n;
        return n;
      }
      if (done_) return 0;
      char in[kChunk];
      const std::size_t got = ReadRaw(in, sizeof in);
      out_.resize(g_mime_encoding_outlen(&state_, got) + 16);
      const std::size_t made = got != 0 ? g_mime_encoding_step(&state_, in, got, out_.data())
                                        : g_mime_encoding_flush(&state_, in, 0, out_.data());
      out_.resize(made);
      at_ = 0;
    }
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{16} << 10;

  std::size_t ReadRaw(char* buffer, std::size_t size) {
    for (;;) {
      // A stream read at its end (a part's bound) fails, rather than give nothing.
      if (done_ || (done_ = g_mime_stream_eos(raw_) != 0)) return 0;
      const ssize_t got = g_mime_stream_read(raw_, buffer, size);
      if (got < 0) {
        const int err = errno != 0 ? errno : EIO;
        throw Error(ErrorKind::kInOut, CodeForSystemError(err), name_ + ": " + std::strerror(err),
                    err);
      }
      if (got > 0) return static_cast<std::size_t>(got);
      done_ = g_mime_stream_eos(raw_) != 0;
      if (done_) return 0;
    }
  }

  GMimeStream* raw_;  // the part's, which outlives this
  std::string name_;
  bool decode_ = false;
  GMimeEncoding state_{};
  std::string out_;
  std::size_t at_ = 0;
  bool done_ = false;
};

// The bytes of `fd` from `from` to `to`, read as they stand.
class RangeSource : public ByteSource {
 public:
  RangeSource(int fd, std::int64_t from, std::int64_t to, std::string name)
      : fd_(fd), at_(from), to_(to), name_(std::move(name)) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    if (at_ >= to_) return 0;
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(size), to_ - at_));
    ssize_t got;
    do {
      got = pread(fd_, buffer, want, static_cast<off_t>(at_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      throw Error(ErrorKind::kInOut, CodeForSystemError(errno), name_ + ": " + std::strerror(errno),
                  errno);
    }
    if (got == 0) at_ = to_;  // the file became shorter
    at_ += got;
    return static_cast<std::size_t>(got);
  }

 private:
  int fd_;
  std::int64_t at_;
  std::int64_t to_;
  std::string name_;
};

// Converters to UTF-8 from each charset a thread has met, opened once and kept: opening one costs
// a look-up of the charset and, for most charsets, glibc's loading of the module that converts
// it, which it unloads again when the last converter of it is closed.
class Converters {
 public:
  ~Converters() {
    for (auto& [charset, converter] : open_) {
      if (converter != reinterpret_cast<iconv_t>(-1)) g_mime_iconv_close(converter);
    }
  }
  // The converter from `charset`, reset to its initial state; (iconv_t) -1 when there is none.
  static iconv_t For(const char* charset) {
    thread_local Converters converters;
    auto& open = converters.open_;
    std::string key(charset);
    for (char& c : key) c = static_cast<char>(c | 0x20);
    auto found = std::find_if(open.begin(), open.end(),
                              [&](const auto& entry) { return entry.first == key; });
    if (found == open.end()) {
      // A mail names a few charsets, a message that names thousands of made-up ones opens none
      // of those past the first few dozen: the list stays short.
      constexpr std::size_t kMostCharsets = 64;
      if (open.size() >= kMostCharsets) return reinterpret_cast<iconv_t>(-1);
      open.emplace_back(key, g_mime_iconv_open("UTF-8", charset));
      found = std::prev(open.end());
    }
    if (found->second != reinterpret_cast<iconv_t>(-1)) {
      iconv(found->second, nullptr, nullptr, nullptr, nullptr);
    }
    return found->second;
  }

 private:
  std::vector<std::pair<std::string, iconv_t>> open_;
};

// The bytes of `inner` converted to UTF-8 by `converter`; a byte the charset does not have is
// read as "?", as GMime's own filter reads it, and a character cut by the end is left out.
class ConvertedText : public ByteSource {
 public:
  ConvertedText(std::unique_ptr<ByteSource> inner, iconv_t converter)
      : inner_(std::move(inner)), converter_(converter) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    for (;;) {
      if (at_ < out_.size()) {
        const std::size_t n = std::min(size, out_.size() - at_);
        std::memcpy(buffer, out_.data() + at_, n);
        at_ += n;
        return n;
      }
      if (ended_) return 0;
      out_.clear();
      at_ = 0;
      const std::size_t kept = raw_.size();
      raw_.resize(kept + kChunk);
      const std::size_t got = inner_->Read(raw_.data() + kept, kChunk);
      raw_.resize(kept + got);
      ended_ = got == 0;
      Convert();
    }
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{16} << 10;

  void Convert() {
    char* in = raw_.data();
    std::size_t inLeft = raw_.size();
    while (inLeft > 0) {
      const std::size_t had = out_.size();
      // UTF-8 takes at most four bytes a character, UTF-16 two, the others one: four times
      // the input is room for most of it.
      out_.resize(had + inLeft * 4 + 16);
      char* out = out_.data() + had;
      std::size_t outLeft = out_.size() - had;
      const std::size_t done = iconv(converter_, &in, &inLeft, &out, &outLeft);
      out_.resize(static_cast<std::size_t>(out - out_.data()));
      if (done != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) continue;
      if (errno == EINVAL && !ended_) break;  // a character cut by the end of what was read
      if (errno == EINVAL) {
        inLeft = 0;
        break;
      }
      out_ += '?';  // EILSEQ
      ++in;
      --inLeft;
    }
    raw_.erase(0, raw_.size() - inLeft);
  }

  std::unique_ptr<ByteSource> inner_;
  iconv_t converter_;
  std::string raw_;  // read, not yet converted
  std::string out_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

// The content of `part` with its transfer encoding undone and its charset made UTF-8, and
// whether its charset is still to be guessed (see GuessedText): when the part names none, names
// us-ascii (which 8-bit bytes belie, and ASCII reads the same either way) or names one that
// cannot be converted.
struct Decoded {
  GMimeStream* raw = nullptr;  // the part's own
  GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_DEFAULT;
  bool guess = false;
  iconv_t converter = reinterpret_cast<iconv_t>(-1);  // to UTF-8, if it must be converted
};
Decoded DecodedContent(GMimeObject* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return {};
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  if (raw == nullptr) return {};
  g_mime_stream_reset(raw);
  Decoded decoded{raw, g_mime_data_wrapper_get_encoding(content)};
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  if (charset == nullptr || SameHeaderName(charset, "us-ascii") ||
      SameHeaderName(charset, "ascii")) {
    decoded.guess = true;
  } else if (!SameHeaderName(charset, "utf-8") && !SameHeaderName(charset, "utf8")) {
    decoded.converter = Converters::For(charset);
    decoded.guess = decoded.converter == reinterpret_cast<iconv_t>(-1);
  }
  return decoded;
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
  // The bytes of `fd` from `from` to `to`, read as text after the parts, as a part that names no
  // charset is.
  void AddRange(int fd, std::int64_t from, std::int64_t to) {
    if (from < to) texts_.push_back({Kind::kRange, {}, nullptr, fd, from, to});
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
        current_ = std::make_unique<StringSource>(std::move(text.text));
        return current_.get();
      case Kind::kBody:
        current_ = std::make_unique<StringSource>(std::move(text.text));
        ids_ = std::make_unique<QuotedIds>(*current_);
        return ids_.get();
      case Kind::kRange:
        current_ = std::make_unique<RangeSource>(text.fd, text.from, text.to, name_);
        guessed_ = std::make_unique<GuessedText>(*current_);
        ids_ = std::make_unique<QuotedIds>(*guessed_);
        return ids_.get();
      case Kind::kPart:
      case Kind::kHtml:
      case Kind::kHeaders: {
        const Decoded content = DecodedContent(text.part);
        if (content.raw == nullptr) return Next();
        current_ = std::make_unique<DecodedSource>(content.raw, content.encoding, name_);
        if (content.converter != reinterpret_cast<iconv_t>(-1)) {
          current_ = std::make_unique<ConvertedText>(std::move(current_), content.converter);
        }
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
  // kRange: bytes of the file past what GMime was given, read as they stand.
  enum class Kind { kString, kBody, kPart, kHtml, kHeaders, kRange };
  struct Text {
    Kind kind;
    std::string text{};
    GMimeObject* part = nullptr;  // owned by the message
    int fd = -1;                  // kRange: its bytes
    std::int64_t from = 0;
    std::int64_t to = 0;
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
    current_ = std::make_unique<StringSource>(std::move(block));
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

// The file of `fd` opened again, with a file offset of its own: GMime's stream moves the offset
// before each read, and parsers of stretches of one file read it at once on several threads.
// A duplicate of `fd` (sharing its offset) where the file cannot be opened again.
int OwnDescriptor(int fd, bool* shared = nullptr) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  int own = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (shared != nullptr) *shared = own < 0;
  if (own < 0) own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return own;
}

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

// What one message holds that GMime would keep in memory at once: a part for each boundary line,
// a header for each line of a header block. A message of any size is read from the file, but
// its structure GMime builds whole before a text of it is read: a message with more than these
// is given to GMime only up to the line where it has them, and the rest is read as text.
constexpr long kMostParts = 10000;
constexpr long kMostHeaderLines = 50000;

// The next message of the input as its lines show it, before GMime reads it.
struct Outline {
  std::int64_t begins = -1;  // its "From " line (mbox) or its first byte; -1: no message left
  std::int64_t ends = -1;    // where the next "From " line begins, or the end of the input
  std::int64_t cut = -1;     // the first line past kMostParts or kMostHeaderLines, or -1
  std::string why;           // what the cut bounds, for the warning
};

// Blocks of a file read ahead once for the outlines of the messages they hold, most of which are
// far shorter than a block.
class Blocks {
 public:
  // `end`: where the bytes to read end, -1 at the end of the file.
  Blocks(int fd, std::int64_t end, const std::string& name)
      : fd_(fd), end_(end), name_(name), block_(std::size_t{64} << 10) {}
  // The bytes from `at` on that one read gives; empty at the end.
  std::string_view At(std::int64_t at) {
    if (at < from_ || at >= from_ + static_cast<std::int64_t>(size_)) {
      std::size_t want = block_.size();
      if (end_ >= 0) want = static_cast<std::size_t>(std::clamp<std::int64_t>(end_ - at, 0, want));
      ssize_t got = 0;
      do {
        got = want == 0 ? 0 : pread(fd_, block_.data(), want, static_cast<off_t>(at));
      } while (got < 0 && errno == EINTR);
      if (got < 0) throw ReadError(name_, errno);
      from_ = at;
      size_ = static_cast<std::size_t>(got);
    }
    return std::string_view(block_.data(), size_).substr(static_cast<std::size_t>(at - from_));
  }

 private:
  int fd_;
  std::int64_t end_;
  const std::string& name_;
  std::vector<char> block_;
  std::int64_t from_ = 0;
  std::size_t size_ = 0;
};

// Reads the lines of the file from `from` on: for an mbox the message is the one whose "From "
// line comes first; a message on its own is the whole input.
Outline OutlineAt(Blocks& blocks, std::int64_t from, bool mbox) {
  Outline outline;
  if (!mbox) outline.begins = from;
  char head[5];
  std::size_t headSize = 0;  // of the current line's first bytes, in `head`
  std::int64_t lineStart = from;
  bool inHeaders = !mbox;
  long parts = 0;
  long headerLines = 0;
  // Decides the line that begins at `lineStart`, whose first bytes `head` holds; false once the
  // message has ended.
  const auto line = [&] {
    const std::string_view first(head, headSize);
    if (mbox && first == "From ") {
      if (outline.begins >= 0) {
        outline.ends = lineStart;
        return false;
      }
      outline.begins = lineStart;
      inHeaders = true;
      return true;
    }
    if (outline.begins < 0 || outline.cut >= 0) return true;
    if (first.empty() || first == "\r") {
      inHeaders = false;
    } else if (first.size() >= 2 && first[0] == '-' && first[1] == '-') {
      inHeaders = true;
      if (++parts > kMostParts) {
        outline.cut = lineStart;
        outline.why = "more than " + std::to_string(kMostParts) + " parts";
      }
    } else if (inHeaders && ++headerLines > kMostHeaderLines) {
      outline.cut = lineStart;
      outline.why = "more than " + std::to_string(kMostHeaderLines) + " header lines";
    }
    return true;
  };
  std::int64_t at = from;
  for (std::string_view bytes; !(bytes = blocks.At(at)).empty();) {
    const char* p = bytes.data();
    const char* stop = p + bytes.size();
    while (p < stop) {
      while (headSize < sizeof head && p < stop && *p != '\n') head[headSize++] = *p++;
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', stop - p));
      if (nl == nullptr) {
        p = stop;  // the line goes on in the next block
        break;
      }
      if (!line()) return outline;
      p = nl + 1;
      headSize = 0;
      lineStart = at + (p - bytes.data());
    }
    at += static_cast<std::int64_t>(bytes.size());
  }
  if (headSize > 0 && !line()) return outline;
  if (outline.begins >= 0) outline.ends = at;
  return outline;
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

// How many "From " lines begin from `from` to `to`, one at `from` itself included.
long FromLines(int fd, std::int64_t from, std::int64_t to, const std::string& name) {
  constexpr std::string_view kFrom = "\nFrom ";
  constexpr auto kSpan = static_cast<std::int64_t>(kFrom.size());
  std::vector<char> block(std::size_t{1} << 20);
  long lines = 0;
  // A line that begins at p shows as the bytes from p - 1 to p + 5: those from `from - 1` (a line
  // break stands in for the byte before the file) to `to + 5` are read.
  for (std::int64_t at = from - 1; at < to;) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(to + kSpan - 1 - at, static_cast<std::int64_t>(block.size())));
    std::size_t got = 0;
    if (at < 0) block[got++] = '\n';
    while (got < want) {
      const ssize_t n = pread(fd, block.data() + got, want - got, static_cast<off_t>(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ReadError(name, errno);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    const std::string_view text(block.data(), got);
    for (std::size_t found = text.find(kFrom); found != std::string_view::npos;
         found = text.find(kFrom, found + 1)) {
      const std::int64_t line = at + static_cast<std::int64_t>(found) + 1;
      if (line >= from && line < to) ++lines;
    }
    if (got < want || got < kFrom.size()) break;
    at += static_cast<std::int64_t>(got) - (kSpan - 1);
  }
  return lines;
}

// The same, before `end` (-1: the end of the file).
std::int64_t NextFromLine(int fd, std::int64_t from, std::int64_t end, const std::string& name) {
  const std::int64_t found = NextFromLine(fd, from, name);
  return end >= 0 && found >= end ? -1 : found;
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
    texts = std::make_unique<Message>(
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
    long first = number + 1;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      // Each stretch after the first begins at a "From " line, even one that GMime cannot read
      // (cut by the end of the input), which the whole mailbox counts as a damaged message.
      stretches.push_back(Stretch{cuts[i], cuts[i + 1], first, i > 0});
      first += FromLines(fd, cuts[i], cuts[i + 1], name);
    }
    return stretches;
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
  std::unique_ptr<Message> texts;  // of `message`, whose parts it points into
  long number;                     // of the current message
  long given = 0;                  // messages given so far
  bool atFromLine = false;         // the first byte is that of a "From " line (see Stretches)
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
