#include "mail/message_texts.h"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "mail/guessed_text.h"
#include "mail/html_text.h"
#include "mail/quoted_ids.h"

namespace quav::mail::internal {
namespace {

// Headers that name messages, never people: their "id@host" looks like an address and is none.
bool IsIdentifierHeader(std::string_view name) {
  return EndsWithName(name, "Message-ID") || SameHeaderName(name, "References") ||
         SameHeaderName(name, "In-Reply-To") || SameHeaderName(name, "Content-ID") ||
         SameHeaderName(name, "Supersedes") || SameHeaderName(name, "Original-Envelope-ID");
}

// Up to `size` bytes of what `out` holds from `at` on, `at` moved past them; 0 when it holds no
// more.
template <typename Bytes>
std::size_t Drain(const Bytes& out, std::size_t& at, char* buffer, std::size_t size) {
  const std::size_t n = std::min(size, out.size() - std::min(at, out.size()));
  std::memcpy(buffer, out.data() + at, n);
  at += n;
  return n;
}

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
      if (const std::size_t n = Drain(out_, at_, buffer, size)) return n;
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
      if (const std::size_t n = Drain(out_, at_, buffer, size)) return n;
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
class Message : public MessageBuilder {
 public:
  Message(std::string name, GMimeParserOptions* parserOptions, ParseState& state,
          const MailOptions& options)
      : name_(std::move(name)), parserOptions_(parserOptions), state_(state), options_(options) {}

  void Plan(GMimeMessage* message) override {
    AddHeaders(message);
    Walk(g_mime_message_get_mime_part(message), 0, true);
    if (!addresses_.empty()) texts_.insert(texts_.begin() + 1, {Kind::kString, addresses_});
  }
  // The bytes of `fd` from `from` to `to`, read as text after the parts, as a part that names no
  // charset is.
  void AddRange(int fd, std::int64_t from, std::int64_t to) override {
    if (from < to) texts_.push_back({Kind::kRange, {}, nullptr, fd, from, to});
  }
  void SetDamage(std::string damage) override { damage_ = std::move(damage); }
  void Warn(std::string warning) override { warnings_.push_back(std::move(warning)); }
  const std::vector<std::string>& Warnings() const override { return warnings_; }
  void SetEnd(std::uint64_t end) override { end_ = end; }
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

}  // namespace

std::unique_ptr<MessageBuilder> NewMessage(std::string name, GMimeParserOptions* parserOptions,
                                           ParseState& state, const MailOptions& options) {
  return std::make_unique<Message>(std::move(name), parserOptions, state, options);
}

}  // namespace quav::mail::internal
