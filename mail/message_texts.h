// The texts of one message of the mail reader (mail_reader.h), as GMime parsed it: what
// MessageReader gives for each message, planned when the message is parsed and read one at a
// time. Internal to the mail library.
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "mail/mail_reader.h"

namespace quav::mail::internal {

// Whether the header `name` ends with `end`, in any case.
inline bool EndsWithName(std::string_view name, std::string_view end) {
  return name.size() >= end.size() && SameHeaderName(name.substr(name.size() - end.size()), end);
}

inline Error Damaged(const std::string& name, const std::string& detail) {
  return Error(ErrorKind::kInOut, CodeForSystemError(EIO), name + ": " + detail);
}

struct Unref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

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

// One message's texts, as the mail reader builds them.
class MessageBuilder : public MessageTexts {
 public:
  // Plans the texts of `message`: its headers, its parts and the messages forwarded in it.
  virtual void Plan(GMimeMessage* message) = 0;
  // The bytes of `fd` from `from` to `to`, read as text after the parts (the rest of a message
  // past what GMime is given of it).
  virtual void AddRange(int fd, std::int64_t from, std::int64_t to) = 0;
  // Why the message is damaged: its first Next throws that, when not empty.
  virtual void SetDamage(std::string damage) = 0;
  virtual void Warn(std::string warning) = 0;
  virtual void SetEnd(std::uint64_t end) = 0;
};

// The texts of the message `name`, parsed with `parserOptions`, whose parser tells `state` what
// it found wrong.
std::unique_ptr<MessageBuilder> NewMessage(std::string name, GMimeParserOptions* parserOptions,
                                           ParseState& state, const MailOptions& options);

}  // namespace quav::mail::internal
