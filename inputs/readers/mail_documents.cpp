// Mail as documents: mail/mail_reader.h's messages behind the reader seam.
#include "inputs/readers/mail_documents.h"

#include <memory>

#include "inputs/content_sniff.h"
#include "inputs/readers.h"

namespace quav::inputs {
namespace {

// One message of the mail reader as a document.
class MessageDocument : public Document {
 public:
  void Show(mail::MessageTexts* texts) { texts_ = texts; }
  const std::string& name() const override { return texts_->name(); }
  ByteSource* Next() override { return texts_->Next(); }
  std::uint64_t EndsAt() const override { return texts_->EndsAt(); }
  const std::vector<std::string>& Warnings() const override { return texts_->Warnings(); }

 private:
  mail::MessageTexts* texts_ = nullptr;
};

class MessageDocuments : public Documents {
 public:
  explicit MessageDocuments(std::unique_ptr<mail::MessageReader> reader)
      : reader_(std::move(reader)) {}
  Document* Next() override {
    mail::MessageTexts* texts = reader_->Next();
    if (texts == nullptr) return nullptr;
    message_.Show(texts);
    return &message_;
  }
  std::uint64_t Size() const override { return reader_->Size(); }
  std::vector<std::unique_ptr<Documents>> Stretches(unsigned most) override {
    std::vector<std::unique_ptr<Documents>> stretches;
    for (std::unique_ptr<mail::MessageReader>& stretch : reader_->Stretches(most)) {
      stretches.push_back(std::make_unique<MessageDocuments>(std::move(stretch)));
    }
    return stretches;
  }

 private:
  std::unique_ptr<mail::MessageReader> reader_;
  MessageDocument message_;
};

class Mail : public Reader {
 public:
  bool Reads(const unsigned char* head, std::size_t got) const override {
    return AnnounceMail(head, got) != mail::MailFormat::kNone;
  }
  std::unique_ptr<Documents> Open(const ReaderInput& input,
                                  const InputWants& wants) const override {
    const mail::MailFormat format = AnnounceMail(input.head, input.headSize);
    mail::MailOptions options;
    options.addressHeaders = wants.addressHeaders;
    std::unique_ptr<mail::MessageReader> reader =
        input.source != nullptr ? std::make_unique<mail::MessageReader>(
                                      *input.source, input.name, format, options, input.copied)
                                : std::make_unique<mail::MessageReader>(
                                      input.fd, input.start, input.name, format, options);
    return AsDocuments(std::move(reader));
  }
};

}  // namespace

std::unique_ptr<Documents> AsDocuments(std::unique_ptr<mail::MessageReader> reader) {
  return std::make_unique<MessageDocuments>(std::move(reader));
}

const Reader& MailReader() {
  static const Mail reader;
  return reader;
}

}  // namespace quav::inputs
