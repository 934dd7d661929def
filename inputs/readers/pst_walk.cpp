// The side of the reader of Outlook data files that runs libpst, on a process of its own (see
// pst.cpp): the folders walked and each message's pieces written as records.
#include <libpst/libpst.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "inputs/readers/mail_documents.h"
#include "inputs/readers/pst_records.h"

namespace quav::inputs::pst {
namespace {

// How deep messages attached to messages are followed.
constexpr int kMostNesting = 8;

// Node types, the low five bits of a node's id.
constexpr std::uint64_t kNodeType = 0x1F;
constexpr std::uint64_t kNormalMessage = 0x04;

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
  MessagePieces(pst_file& file, Channel& out, const std::string& name)
      : file_(file), out_(out), name_(name) {}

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
    Push(Piece::kText, lines);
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
  void Push(Piece::Kind kind, const std::string& bytes) {
    if (!bytes.empty()) out_.Put(kind, bytes);
  }

  // A message attached to a message, read where it stands.
  void Embedded(const pst_item_attach& attach, int depth) {
    if (depth + 1 >= kMostNesting) {
      out_.Put(kWarning, name_ + ": attached messages nested too deep, the innermost not read");
      return;
    }
    pst_index_ll* at = pst_getID(&file_, attach.i_id);
    pst_desc_tree node{};
    node.desc = at;
    pst_item* inner = at != nullptr ? pst_parse_item(&file_, &node, attach.id2_head) : nullptr;
    if (inner == nullptr) {
      out_.Put(kWarning, name_ + ": an attached message cannot be read, left out");
      return;
    }
    Add(inner, depth + 1);
    pst_freeItem(inner);
  }

  pst_file& file_;
  Channel& out_;
  const std::string& name_;
};

// What the child does: walks the folders of the file at `path` with libpst and writes what it
// finds to `out`, message by message, then kEnd. Errors of the file are records too.
class Walk {
 public:
  Walk(const std::string& name, std::uint64_t size, Channel& out)
      : name_(name), size_(size), out_(out) {}
  ~Walk() {
    if (open_) pst_close(&file_);
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  void Run(const std::string& path) {
    if (pst_open(&file_, path.c_str(), nullptr) != 0) {
      out_.Put(kDamaged, "not an Outlook data file libpst can read");
      return;
    }
    open_ = true;
    // 0: none; 1 and 2: the two fixed encodings every reader undoes; others need a key.
    if (file_.encryption > PST_ENCRYPT) {
      out_.Put(kEncrypted, {});
      return;
    }
    if (pst_load_index(&file_) != 0) {
      out_.Put(kDamaged, "its index cannot be read");
      return;
    }
    pst_load_extended_attributes(&file_);
    pst_item* store =
        file_.d_head != nullptr ? pst_parse_item(&file_, file_.d_head, nullptr) : nullptr;
    if (store == nullptr || store->message_store == nullptr) {
      if (store != nullptr) pst_freeItem(store);
      out_.Put(kDamaged, "its message store cannot be read");
      return;
    }
    top_ = pst_getTopOfFolders(&file_, store);
    pst_freeItem(store);
    if (top_ == nullptr) {
      out_.Put(kDamaged, "it has no top of personal folders");
      return;
    }
    std::unordered_set<const pst_desc_tree*> seen;  // against a loop in a damaged file
    for (pst_desc_tree* at = top_->child; at != nullptr; at = After(at)) {
      if (!seen.insert(at).second) {
        out_.Put(kDamaged, "its folders form a loop");
        return;
      }
      if ((at->d_id & kNodeType) == kNormalMessage && !Read(at)) return;
    }
    out_.Put(kEnd, {});
  }

 private:
  // The node after `node` in the walk of the folders below the top, depth first.
  pst_desc_tree* After(pst_desc_tree* node) const {
    if (node->child != nullptr) return node->child;
    while (node != nullptr && node != top_ && node->next == nullptr) node = node->parent;
    return node == nullptr || node == top_ ? nullptr : node->next;
  }

  // Writes `node`'s message, if it is mail (a contact, an appointment, a task or a note is left
  // out); false once the parent is gone.
  bool Read(pst_desc_tree* node) {
    // A node whose block the block B-tree lacks is a message lost, not a node without one.
    if (node->desc != nullptr && node->desc->offset < size_) {
      endsAt_ = std::max(endsAt_, node->desc->offset);
    }
    pst_item* item = node->desc != nullptr ? pst_parse_item(&file_, node, nullptr) : nullptr;
    if (item == nullptr) return Begin(true);
    bool going = true;
    if (item->email != nullptr && (item->type == PST_TYPE_NOTE || item->type == PST_TYPE_SCHEDULE ||
                                   item->type == PST_TYPE_REPORT)) {
      going = Begin(false);
      const std::string name = name_ + ":message " + std::to_string(count_);
      if (going) MessagePieces(file_, out_, name).Add(item, 0);
    }
    pst_freeItem(item);
    return going;
  }

  bool Begin(bool damaged) {
    ++count_;
    std::string record(reinterpret_cast<const char*>(&endsAt_), sizeof endsAt_);
    record += damaged ? '1' : '0';
    return out_.Put(kMessage, record);
  }

  const std::string& name_;
  std::uint64_t size_;
  Channel& out_;
  pst_file file_{};
  bool open_ = false;
  pst_desc_tree* top_ = nullptr;
  long count_ = 0;
  std::uint64_t endsAt_ = 0;
};

}  // namespace

void WalkFile(const std::string& name, std::uint64_t size, Channel& out, const std::string& path) {
  Walk(name, size, out).Run(path);
}

}  // namespace quav::inputs::pst

namespace quav::inputs {

int RunPstWalk(int argc, char** argv) {
  if (argc != 3) return 64;
  // Gone with the program that started it; a reader gone ends the walk.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  KeepHeap();
  signal(SIGPIPE, SIG_IGN);
  const std::string name = argv[1];
  pst::Channel out(1);
  try {
    pst::WalkFile(name, std::strtoull(argv[2], nullptr, 10), out, "/proc/self/fd/3");
  } catch (...) {
    return 3;
  }
  return 0;
}

}  // namespace quav::inputs
