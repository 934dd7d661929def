// Outlook data files (.pst) through libpst: the messages under the top of the personal folders,
// one document each, read one at a time, so that memory follows the index libpst loads and one
// message, not the file.
#include <libpst/libpst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/platform/unique_fd.h"
#include "inputs/readers.h"
#include "inputs/readers/document_support.h"
#include "mail/html_text.h"
#include "mail/mail_reader.h"

namespace quav::inputs {
namespace {

using readers::DamagedDocument;

// libpst converts its strings through converters it keeps in globals of its own: one file at a
// time is read through it, whatever the thread.
std::mutex& LibpstLock() {
  static std::mutex lock;
  return lock;
}

// How deep messages attached to messages are followed.
constexpr int kMostNesting = 8;

// Node types, the low five bits of a node's id.
constexpr std::uint64_t kNodeType = 0x1F;
constexpr std::uint64_t kNormalMessage = 0x04;

// What a message gives, kept as text until it is read.
struct Piece {
  enum Kind {
    kText,  // as it is
    kHtml,  // HTML, read as its text
    kMail,  // a message in Internet form (its transport headers, an attached .eml): read as mail
  };
  Kind kind;
  std::string bytes;
};

std::string Utf8(pst_item* item, pst_string& text) {
  if (text.str == nullptr) return {};
  pst_convert_utf8(item, &text);
  return text.str;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         strncasecmp(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

// The kind of an attachment that is read as text, or nullopt for one that is not (an image, a
// program, an archive): told by its MIME type, else by its file name.
std::optional<Piece::Kind> TextKind(std::string_view mime, std::string_view file) {
  if (StartsWithNoCase(mime, "text/html")) return Piece::kHtml;
  if (StartsWithNoCase(mime, "message/rfc822")) return Piece::kMail;
  if (StartsWithNoCase(mime, "text/")) return Piece::kText;
  if (!mime.empty() && !StartsWithNoCase(mime, "application/octet-stream")) return std::nullopt;
  if (EndsWithNoCase(file, ".htm") || EndsWithNoCase(file, ".html")) return Piece::kHtml;
  if (EndsWithNoCase(file, ".eml")) return Piece::kMail;
  for (const char* text : {".txt", ".csv", ".vcf", ".ics"}) {
    if (EndsWithNoCase(file, text)) return Piece::kText;
  }
  return std::nullopt;
}

// The pieces of one message, and of the messages attached to it, in the order they are read.
class MessagePieces {
 public:
  MessagePieces(pst_file& file, std::deque<Piece>& out, std::vector<std::string>& warnings,
                const std::string& name)
      : file_(file), out_(out), warnings_(warnings), name_(name) {}

  void Add(pst_item* item, int depth) {
    pst_item_email* email = item->email;
    std::string lines;
    const auto line = [&](const char* label, std::string name, std::string address) {
      if (name.empty() && address.empty()) return;
      lines += label;
      lines += ": ";
      lines += name;
      if (!address.empty()) lines += name.empty() ? address : " <" + address + ">";
      lines += '\n';
    };
    if (email != nullptr) {
      line("From", Utf8(item, email->outlook_sender_name), Utf8(item, email->sender_address));
      line("Sender", Utf8(item, email->outlook_sender_name2), Utf8(item, email->sender2_address));
      line("Reply-To", Utf8(item, email->reply_to), {});
      line("To", Utf8(item, email->sentto_address), {});
      line("Cc", Utf8(item, email->cc_address), {});
      line("Bcc", Utf8(item, email->bcc_address), {});
      line("Received-By", Utf8(item, email->outlook_received_name1),
           Utf8(item, email->recip_address));
    }
    line("Subject", Utf8(item, item->subject), {});
    Push(Piece::kText, std::move(lines));
    if (email != nullptr) Push(Piece::kMail, Utf8(item, email->header));
    Push(Piece::kText, Utf8(item, item->body));
    if (email != nullptr) {
      Push(Piece::kHtml, Utf8(item, email->htmlbody));
      Push(Piece::kText, Utf8(item, email->report_text));
    }
    for (pst_item_attach* attach = item->attach; attach != nullptr; attach = attach->next) {
      if (attach->method == PST_ATTACH_EMBEDDED) {
        Embedded(*attach, depth);
        continue;
      }
      const std::string mime = Utf8(item, attach->mimetype);
      std::string file = Utf8(item, attach->filename2);
      if (file.empty()) file = Utf8(item, attach->filename1);
      const std::optional<Piece::Kind> kind = TextKind(mime, file);
      if (!kind) continue;
      if (attach->data.data != nullptr) {
        Push(*kind, std::string(attach->data.data, attach->data.size));
        continue;
      }
      pst_binary data = pst_attach_to_mem(&file_, attach);
      if (data.data != nullptr) {
        Push(*kind, std::string(data.data, data.size));
        std::free(data.data);
      }
    }
  }

 private:
  void Push(Piece::Kind kind, std::string bytes) {
    if (!bytes.empty()) out_.push_back({kind, std::move(bytes)});
  }

  // A message attached to a message, read where it stands.
  void Embedded(const pst_item_attach& attach, int depth) {
    if (depth + 1 >= kMostNesting) {
      warnings_.push_back(name_ + ": attached messages nested too deep, the innermost not read");
      return;
    }
    pst_index_ll* at = pst_getID(&file_, attach.i_id);
    pst_desc_tree node{};
    node.desc = at;
    pst_item* inner = at != nullptr ? pst_parse_item(&file_, &node, attach.id2_head) : nullptr;
    if (inner == nullptr) {
      warnings_.push_back(name_ + ": an attached message cannot be read, left out");
      return;
    }
    Add(inner, depth + 1);
    pst_freeItem(inner);
  }

  pst_file& file_;
  std::deque<Piece>& out_;
  std::vector<std::string>& warnings_;
  const std::string& name_;
};

// One message, its texts made one at a time from its pieces.
class PstMessage : public Document {
 public:
  // Begins the message `name`, its pieces and warnings then added through pieces() and
  // warnings(); `damaged`: it cannot be read, and its first Next throws.
  void Start(std::string name, std::uint64_t endsAt, bool addressHeaders, bool damaged) {
    name_ = std::move(name);
    pieces_.clear();
    endsAt_ = endsAt;
    addressHeaders_ = addressHeaders;
    damaged_ = damaged;
    warnings_.clear();
    mail_.reset();
    html_.reset();
    text_.reset();
  }
  std::deque<Piece>& pieces() { return pieces_; }
  std::vector<std::string>& warnings() { return warnings_; }

  const std::string& name() const override { return name_; }
  std::uint64_t EndsAt() const override { return endsAt_; }
  const std::vector<std::string>& Warnings() const override { return warnings_; }

  ByteSource* Next() override {
    if (damaged_) {
      throw Error(ErrorKind::kInOut, CodeForSystemError(EIO),
                  name_ + ": damaged message: its properties cannot be read");
    }
    for (;;) {
      if (mail_) {
        if (ByteSource* text = NextOfMail()) return text;
        mail_.reset();
      }
      html_.reset();
      if (pieces_.empty()) return nullptr;
      Piece piece = std::move(pieces_.front());
      pieces_.pop_front();
      if (piece.bytes.back() != '\n') piece.bytes += '\n';
      text_ = std::make_unique<StringSource>(std::move(piece.bytes));
      if (piece.kind == Piece::kText) return text_.get();
      if (piece.kind == Piece::kHtml) {
        html_ = std::make_unique<mail::HtmlText>(*text_);
        return html_.get();
      }
      OpenMail();
    }
  }

 private:
  // The texts mail/ reads out of a message in Internet form: decoded, its address headers read
  // by a mail parser, its message identifiers left out.
  void OpenMail() {
    mail::MailOptions options;
    options.addressHeaders = addressHeaders_;
    try {
      mail_ =
          std::make_unique<mail::MessageReader>(*text_, name_, mail::MailFormat::kMessage, options);
      texts_ = mail_->Next();
    } catch (const Error& e) {
      Unread(e);
    }
  }

  ByteSource* NextOfMail() {
    try {
      while (texts_ != nullptr) {
        if (ByteSource* text = texts_->Next()) return text;
        for (const std::string& warning : texts_->Warnings()) warnings_.push_back(warning);
        texts_ = mail_->Next();
      }
    } catch (const Error& e) {
      Unread(e);
    }
    return nullptr;
  }

  // Mail inside a message that cannot be read as mail (headers with no header line): the rest
  // of the message still counts.
  void Unread(const Error& e) {
    warnings_.push_back(std::string(e.what()) + ", left out");
    texts_ = nullptr;
  }

  std::string name_;
  std::deque<Piece> pieces_;
  std::uint64_t endsAt_ = 0;
  bool addressHeaders_ = false;
  bool damaged_ = false;
  std::vector<std::string> warnings_;
  std::unique_ptr<StringSource> text_;
  std::unique_ptr<mail::HtmlText> html_;
  std::unique_ptr<mail::MessageReader> mail_;
  mail::MessageTexts* texts_ = nullptr;
};

// Where the header says the file ends, or 0 when it does not say (a header of a kind not known).
std::uint64_t EndInHeader(int fd) {
  unsigned char header[0xC0] = {};
  if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return 0;
  const unsigned version = header[10] | (header[11] << 8);
  std::uint64_t end = 0;
  if (version == 14 || version == 15) {
    for (int i = 3; i >= 0; --i) end = end << 8 | header[0xA8 + i];
  } else if (version >= 21) {
    for (int i = 7; i >= 0; --i) end = end << 8 | header[0xB8 + i];
  }
  return end;
}

class PstDocuments : public Documents {
 public:
  PstDocuments(const ReaderInput& input, const InputWants& wants)
      : name_(input.name), addressHeaders_(wants.addressHeaders) {
    // libpst opens a file by its name: the input's own when it is a whole file, else a copy.
    if (input.fd >= 0 && input.start == 0) {
      fd_ = input.fd;
    } else {
      readers::InputBytes bytes(input);
      copy_.emplace(readers::CopyToTemporaryFile(bytes, name_, input.copied));
      fd_ = copy_->get();
    }
    struct stat info {};
    if (fstat(fd_, &info) == 0) size_ = static_cast<std::uint64_t>(info.st_size);
  }
  ~PstDocuments() override {
    if (!open_) return;
    const std::lock_guard<std::mutex> lock(LibpstLock());
    pst_close(&file_);
  }
  PstDocuments(const PstDocuments&) = delete;
  PstDocuments& operator=(const PstDocuments&) = delete;

  std::uint64_t Size() const override { return size_; }

  Document* Next() override {
    const std::lock_guard<std::mutex> lock(LibpstLock());
    if (!started_) Open();
    for (; at_ != nullptr; at_ = After(at_, true)) {
      if (!seen_.insert(at_).second) throw DamagedDocument(name_, "its folders form a loop");
      if ((at_->d_id & kNodeType) != kNormalMessage) continue;
      if (Read(at_)) {
        at_ = After(at_, true);
        return &message_;
      }
    }
    return nullptr;
  }

 private:
  void Open() {
    started_ = true;
    const std::uint64_t end = EndInHeader(fd_);
    if (end > size_) {
      throw DamagedDocument(
          name_, "truncated, " + std::to_string(size_) + " of " + std::to_string(end) + " bytes");
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    if (pst_open(&file_, path.c_str(), nullptr) != 0) {
      throw DamagedDocument(name_, "not an Outlook data file libpst can read");
    }
    open_ = true;
    // 0: none; 1 and 2: the two fixed encodings every reader undoes; others need a key.
    if (file_.encryption > PST_ENCRYPT) {
      throw Error(ErrorKind::kInOut, CodeForSystemError(EIO), name_ + ": encrypted, not read");
    }
    if (pst_load_index(&file_) != 0) throw DamagedDocument(name_, "its index cannot be read");
    pst_load_extended_attributes(&file_);
    pst_item* store =
        file_.d_head != nullptr ? pst_parse_item(&file_, file_.d_head, nullptr) : nullptr;
    if (store == nullptr || store->message_store == nullptr) {
      if (store != nullptr) pst_freeItem(store);
      throw DamagedDocument(name_, "its message store cannot be read");
    }
    top_ = pst_getTopOfFolders(&file_, store);
    pst_freeItem(store);
    if (top_ == nullptr) throw DamagedDocument(name_, "it has no top of personal folders");
    at_ = top_->child;
  }

  // The node after `node` in the walk of the folders below the top, depth first; `down`: into
  // its children.
  pst_desc_tree* After(pst_desc_tree* node, bool down) const {
    if (down && node->child != nullptr) return node->child;
    while (node != nullptr && node != top_ && node->next == nullptr) node = node->parent;
    return node == nullptr || node == top_ ? nullptr : node->next;
  }

  // Makes `node`'s message the current document; false for an item that is no mail (a contact,
  // an appointment, a task, a note), which is left out.
  bool Read(pst_desc_tree* node) {
    const std::string name = name_ + ":message " + std::to_string(count_ + 1);
    // A node whose block the block B-tree lacks is a message lost, not a node without one.
    if (node->desc != nullptr && node->desc->offset < size_) {
      endsAt_ = std::max(endsAt_, node->desc->offset);
    }
    pst_item* item = node->desc != nullptr ? pst_parse_item(&file_, node, nullptr) : nullptr;
    if (item == nullptr) {
      ++count_;
      message_.Start(name, endsAt_, addressHeaders_, true);
      return true;
    }
    const bool mail =
        item->email != nullptr && (item->type == PST_TYPE_NOTE || item->type == PST_TYPE_SCHEDULE ||
                                   item->type == PST_TYPE_REPORT);
    if (mail) {
      ++count_;
      message_.Start(name, endsAt_, addressHeaders_, false);
      MessagePieces(file_, message_.pieces(), message_.warnings(), message_.name()).Add(item, 0);
    }
    pst_freeItem(item);
    return mail;
  }

  std::string name_;
  bool addressHeaders_;
  std::optional<detail::UniqueFd> copy_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  pst_file file_{};
  bool open_ = false;
  bool started_ = false;
  pst_desc_tree* top_ = nullptr;
  pst_desc_tree* at_ = nullptr;
  std::unordered_set<const pst_desc_tree*> seen_;  // against a loop in a damaged file
  long count_ = 0;
  std::uint64_t endsAt_ = 0;
  PstMessage message_;
};

class Pst : public Reader {
 public:
  bool Reads(const unsigned char* head, std::size_t got) const override {
    return got >= 4 && std::memcmp(head, "!BDN", 4) == 0;
  }
  std::unique_ptr<Documents> Open(const ReaderInput& input,
                                  const InputWants& wants) const override {
    return std::make_unique<PstDocuments>(input, wants);
  }
};

}  // namespace

const Reader& PstReader() {
  static const Pst reader;
  return reader;
}

}  // namespace quav::inputs
