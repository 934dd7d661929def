#include "inputs/reader.h"

#include <algorithm>

#include "engine/error.h"

namespace quav::inputs {

std::size_t JoinedDocuments::ReadTexts(char* buffer, std::size_t size) {
  for (;;) {
    if (text_ == nullptr) {
      text_ = document_->Next();
      if (text_ == nullptr) return 0;
    }
    const std::size_t got = text_->Read(buffer, size);
    if (got != 0) return got;
    // The line break that ends every text, so that none runs into the next.
    text_ = nullptr;
    buffer[0] = '\n';
    return 1;
  }
}

std::size_t JoinedDocuments::Read(char* buffer, std::size_t size) {
  if (size == 0) return 0;
  for (;;) {
    if (document_ == nullptr) {
      document_ = documents_.Next();
      if (document_ == nullptr) {
        readTo_ = std::max(readTo_, documents_.Size());
        return 0;
      }
      text_ = nullptr;
      started_ = false;
    }
    std::size_t got = 0;
    try {
      got = ReadTexts(buffer, size);
    } catch (const Error&) {
      // Only a damaged document fails before its first text; an input that fails to be read
      // later fails the whole input.
      if (started_) throw;
      damaged_(document_->name(), std::current_exception());
      readTo_ = std::max(readTo_, document_->EndsAt());
      document_ = nullptr;
      continue;
    }
    started_ = true;
    if (got != 0) return got;
    for (const std::string& warning : document_->Warnings()) warn_(warning);
    readTo_ = std::max(readTo_, document_->EndsAt());
    document_ = nullptr;
  }
}

}  // namespace quav::inputs
