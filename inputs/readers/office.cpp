// Office Open XML and OpenDocument files: the zip through libarchive, the text of its document
// parts through libxml2's streaming reader, so that neither a large sheet nor a large zip is ever
// held whole.
#include <archive.h>
#include <archive_entry.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "inputs/readers.h"
#include "inputs/readers/document_support.h"

namespace quav::inputs {
namespace {

using readers::DamagedDocument;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Whether the first member of a zip, as its first bytes show it, is one a package of these
// formats begins with. OpenDocument puts "mimetype" first, stored, with its media type; Office
// Open XML writers put "[Content_Types].xml", the relationships, the properties or a part of the
// document first.
bool LooksLikePackage(const unsigned char* head, std::size_t got) {
  if (got < 30 || std::memcmp(head, "PK\3\4", 4) != 0) return false;
  const std::size_t nameSize = head[26] | static_cast<std::size_t>(head[27]) << 8;
  const std::size_t extraSize = head[28] | static_cast<std::size_t>(head[29]) << 8;
  if (30 + nameSize > got) return false;
  const std::string_view name(reinterpret_cast<const char*>(head) + 30, nameSize);
  if (name == "mimetype") {
    const std::size_t data = 30 + nameSize + extraSize;
    const std::string_view type = "application/vnd.oasis.opendocument.";
    return data + type.size() <= got && std::memcmp(head + data, type.data(), type.size()) == 0;
  }
  return name == "[Content_Types].xml" || name == "_rels/.rels" || StartsWith(name, "docProps/") ||
         StartsWith(name, "word/") || StartsWith(name, "xl/") || StartsWith(name, "ppt/");
}

// Whether a member holds text a reader of the document sees: the body, headers, footers, notes
// and comments of a text; the shared strings, sheets and comments of a workbook; the slides,
// notes and comments of a presentation; the document's properties; and the relationships that
// hold hyperlinks' targets.
bool IsTextPart(std::string_view name) {
  if (name == "content.xml" || name == "styles.xml" || name == "meta.xml" ||
      name == "docProps/core.xml")
    return true;
  if (EndsWith(name, ".rels"))
    return StartsWith(name, "word/") || StartsWith(name, "xl/") || StartsWith(name, "ppt/");
  if (!EndsWith(name, ".xml")) return false;
  for (const std::string_view part :
       {"word/document", "word/header", "word/footer", "word/footnotes", "word/endnotes",
        "word/comments", "xl/sharedStrings", "xl/worksheets/sheet", "xl/comments",
        "xl/threadedComments/", "ppt/slides/slide", "ppt/notesSlides/", "ppt/comments/"}) {
    if (StartsWith(name, part)) return true;
  }
  return false;
}

// Elements whose end ends a line: paragraphs, headings, table cells and rows, a sheet's cells,
// rows and shared strings, a comment's text.
bool EndsLine(std::string_view local) {
  for (const std::string_view block :
       {"p", "h", "tc", "tr", "c", "si", "row", "table-cell", "table-row", "text", "comment"}) {
    if (local == block) return true;
  }
  return false;
}

// The text of one XML part, as libxml2's reader walks it.
class PartText : public ByteSource {
 public:
  // `data` reads the part's bytes; `document` and `part` name it in errors. `everyElement`:
  // every element ends a line (the properties, whose elements each hold one value).
  PartText(ByteSource& data, std::string document, std::string part, bool everyElement)
      : data_(data),
        document_(std::move(document)),
        part_(std::move(part)),
        everyElement_(everyElement),
        rels_(EndsWith(part_, ".rels")) {
    reader_ = xmlReaderForIO(ReadPart, nullptr, this, part_.c_str(), nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR |
                                 XML_PARSE_NOWARNING | XML_PARSE_COMPACT);
    if (reader_ == nullptr) throw std::bad_alloc();
    xmlTextReaderSetStructuredErrorHandler(reader_, Failed, this);
  }
  ~PartText() override { xmlFreeTextReader(reader_); }
  PartText(const PartText&) = delete;
  PartText& operator=(const PartText&) = delete;

  std::size_t Read(char* buffer, std::size_t size) override {
    while (at_ == out_.size() && !done_) {
      out_.clear();
      at_ = 0;
      Step();
    }
    const std::size_t n = std::min(size, out_.size() - at_);
    std::memcpy(buffer, out_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  static int ReadPart(void* self, char* buffer, int size) {
    auto* text = static_cast<PartText*>(self);
    try {
      return static_cast<int>(text->data_.Read(buffer, static_cast<std::size_t>(size)));
    } catch (...) {
      text->readError_ = std::current_exception();
      return -1;
    }
  }
  static void Failed(void* self, xmlErrorPtr error) {
    auto* text = static_cast<PartText*>(self);
    if (error == nullptr || error->level < XML_ERR_ERROR || !text->error_.empty()) return;
    std::string message = error->message != nullptr ? error->message : "not well-formed XML";
    while (!message.empty() && message.back() == '\n') message.pop_back();
    text->error_ = message + " (line " + std::to_string(error->line) + ")";
  }

  static std::string Attribute(xmlTextReaderPtr reader, const char* name) {
    xmlChar* value = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return {};
    std::string out(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return out;
  }

  // Reads one node and adds what it shows.
  void Step() {
    const int status = xmlTextReaderRead(reader_);
    if (status == 0) {
      done_ = true;
      return;
    }
    if (status < 0) {
      done_ = true;
      if (readError_) std::rethrow_exception(readError_);
      throw DamagedDocument(document_,
                            part_ + ": " + (error_.empty() ? "not well-formed XML" : error_));
    }
    const int type = xmlTextReaderNodeType(reader_);
    const auto* raw = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader_));
    const std::string_view local = raw != nullptr ? raw : "";
    switch (type) {
      case XML_READER_TYPE_ELEMENT: {
        const bool empty = xmlTextReaderIsEmptyElement(reader_) == 1;
        if (local == "delText" && !empty) skipDepth_ = xmlTextReaderDepth(reader_);
        if (local == "tab" || local == "s") out_ += ' ';
        if (local == "br" || local == "cr" || local == "line-break") out_ += '\n';
        if (rels_ && local == "Relationship" && Attribute(reader_, "TargetMode") == "External")
          out_ += '\n' + Attribute(reader_, "Target") + '\n';
        const std::string href = Attribute(reader_, "xlink:href");
        if (!href.empty()) out_ += '\n' + href + '\n';
        if (empty && (everyElement_ || EndsLine(local))) out_ += '\n';
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        if (skipDepth_ == xmlTextReaderDepth(reader_)) skipDepth_ = -1;
        if (everyElement_ || EndsLine(local)) out_ += '\n';
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        if (skipDepth_ < 0) {
          const auto* value = reinterpret_cast<const char*>(xmlTextReaderConstValue(reader_));
          if (value != nullptr) out_ += value;
        }
        break;
      default:
        break;
    }
  }

  ByteSource& data_;
  std::string document_;
  std::string part_;
  bool everyElement_;
  bool rels_;
  xmlTextReaderPtr reader_ = nullptr;
  std::string error_;
  std::exception_ptr readError_;
  int skipDepth_ = -1;  // inside deleted text, which a reader does not see
  std::string out_;
  std::size_t at_ = 0;
  bool done_ = false;
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The data of the current member of an archive.
class MemberData : public ByteSource {
 public:
  MemberData(archive* a, const std::string& document, const std::string& member)
      : archive_(a), document_(document), member_(member) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    const la_ssize_t got = archive_read_data(archive_, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    const char* detail = archive_error_string(archive_);
    throw DamagedDocument(document_, member_ + ": " + (detail != nullptr ? detail : "unreadable"));
  }

 private:
  archive* archive_;
  const std::string& document_;
  const std::string& member_;
};

class OfficeDocument : public readers::OneDocument {
 public:
  explicit OfficeDocument(const ReaderInput& input)
      : OneDocument(input), seekable_(input.fd >= 0) {}

 protected:
  ByteSource* NextText() override {
    text_.reset();
    if (!archive_) Open();
    for (;;) {
      archive_entry* entry = nullptr;
      const int status = archive_read_next_header(archive_.get(), &entry);
      if (status == ARCHIVE_EOF) return nullptr;
      if (status < ARCHIVE_WARN) Fail();
      if (archive_entry_filetype(entry) != AE_IFREG) continue;
      const char* path = archive_entry_pathname(entry);
      member_ = path != nullptr ? path : "";
      if (!IsTextPart(member_)) continue;
      if (archive_entry_is_encrypted(entry) != 0) {
        throw Error(ErrorKind::kInOut, CodeForSystemError(EIO), name() + ": encrypted, not read");
      }
      data_ = std::make_unique<MemberData>(archive_.get(), name(), member_);
      text_ = std::make_unique<PartText>(*data_, name(), member_,
                                         member_ == "docProps/core.xml" || member_ == "meta.xml");
      return text_.get();
    }
  }

 private:
  static la_ssize_t ReadArchive(archive*, void* self, const void** buffer) {
    auto* document = static_cast<OfficeDocument*>(self);
    try {
      *buffer = document->block_.get();
      return static_cast<la_ssize_t>(document->bytes().Read(document->block_.get(), kBlock));
    } catch (...) {
      document->readError_ = std::current_exception();
      return ARCHIVE_FATAL;
    }
  }
  static la_int64_t SeekArchive(archive*, void* self, la_int64_t offset, int whence) {
    auto* document = static_cast<OfficeDocument*>(self);
    return document->bytes().Seek(offset, whence);
  }

  void Open() {
    archive_.reset(archive_read_new());
    if (!archive_) throw std::bad_alloc();
    if (seekable_) {
      // The central directory says where each member is, whatever the local headers say.
      archive_read_support_format_zip_seekable(archive_.get());
      archive_read_set_seek_callback(archive_.get(), SeekArchive);
    } else {
      archive_read_support_format_zip_streamable(archive_.get());
    }
    if (archive_read_open(archive_.get(), this, nullptr, ReadArchive, nullptr) != ARCHIVE_OK) {
      Fail();
    }
  }

  [[noreturn]] void Fail() {
    if (readError_) std::rethrow_exception(readError_);
    const char* detail = archive_error_string(archive_.get());
    throw DamagedDocument(name(), detail != nullptr ? detail : "not a zip that can be read");
  }

  static constexpr std::size_t kBlock = std::size_t{64} << 10;
  bool seekable_;
  std::unique_ptr<archive, ArchiveFree> archive_;
  std::unique_ptr<char[]> block_ = std::make_unique_for_overwrite<char[]>(kBlock);
  std::exception_ptr readError_;
  std::string member_;
  std::unique_ptr<MemberData> data_;
  std::unique_ptr<PartText> text_;
};

class Office : public Reader {
 public:
  bool Reads(const unsigned char* head, std::size_t got) const override {
    return LooksLikePackage(head, got);
  }
  std::unique_ptr<Documents> Open(const ReaderInput& input, const InputWants&) const override {
    return readers::Alone(std::make_unique<OfficeDocument>(input));
  }
};

}  // namespace

const Reader& OfficeReader() {
  static const Office reader;
  return reader;
}

}  // namespace quav::inputs
