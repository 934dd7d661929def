// PDF through poppler's C++ interface: the text of each page in reading order, one page at a
// time, so that memory follows a page and not the file.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/platform/unique_fd.h"
#include "inputs/readers.h"
#include "inputs/readers/document_support.h"

namespace quav::inputs {
namespace {

using readers::DamagedDocument;

// poppler's complaints go nowhere but here: the last one on this thread, for the message of a
// PDF it cannot open.
thread_local std::string lastComplaint;

void Complain(const std::string& message, void*) {
  lastComplaint = message;
}

void QuietPoppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(Complain, nullptr); });
}

class PdfDocument : public readers::OneDocument {
 public:
  explicit PdfDocument(const ReaderInput& input)
      : OneDocument(input), fd_(input.fd), start_(input.start) {}

 protected:
  ByteSource* NextText() override {
    if (!document_) Open();
    if (page_ >= document_->pages()) return nullptr;
    const std::unique_ptr<poppler::page> page(document_->create_page(page_++));
    std::string text;
    if (page) {
      const poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      text.assign(utf8.data(), utf8.size());
    }
    text_ = std::make_unique<StringSource>(std::move(text));
    return text_.get();
  }

 private:
  // poppler reads a file by its name: the input's own when it is a whole file, else a copy in
  // an unlinked temporary file.
  std::string Path() {
    if (fd_ >= 0 && start_ == 0) return "/proc/self/fd/" + std::to_string(fd_);
    copy_.emplace(readers::CopyToTemporaryFile(bytes(), name()));
    return "/proc/self/fd/" + std::to_string(copy_->get());
  }

  void Open() {
    QuietPoppler();
    const std::string path = Path();
    lastComplaint.clear();
    document_.reset(poppler::document::load_from_file(path));
    if (!document_) {
      std::string why = lastComplaint;
      if (why.starts_with("error: ")) why.erase(0, 7);
      throw DamagedDocument(name(), why.empty() ? "not a PDF poppler can read" : why);
    }
    if (document_->is_locked()) {
      throw Error(ErrorKind::kInOut, CodeForSystemError(EIO), name() + ": encrypted, not read");
    }
  }

  int fd_;
  std::int64_t start_;
  std::optional<detail::UniqueFd> copy_;
  std::unique_ptr<poppler::document> document_;
  int page_ = 0;
  std::unique_ptr<StringSource> text_;
};

class Pdf : public Reader {
 public:
  bool Reads(const unsigned char* head, std::size_t got) const override {
    return got >= 5 && std::memcmp(head, "%PDF-", 5) == 0;
  }
  std::unique_ptr<Documents> Open(const ReaderInput& input, const InputWants&) const override {
    return readers::Alone(std::make_unique<PdfDocument>(input));
  }
};

}  // namespace

const Reader& PdfReader() {
  static const Pdf reader;
  return reader;
}

}  // namespace quav::inputs
