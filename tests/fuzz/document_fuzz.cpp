// Fuzzes the readers of documents (man pages, POD, Office and OpenDocument, PDF, .pst) as quav-scan
// uses them: the input, from a descriptor or from a source that cannot seek, must give its texts
// or throw quav::Error, and nothing else: no crash, no hang, no leak.
//
// The first byte picks the reader (its low seven bits, of inputs::DocumentReaders()) and a source
// that cannot seek (its high bit); the second byte the read size. The rest is the document. For the
// zip readers the rest is best a zip; the seeds hold small ones (and a .pst, from
// tests/make_pst.py --seed).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/stream_scan.h"
#include "inputs/reader.h"
#include "inputs/readers.h"

namespace {

using quav::ByteSource;

// The bytes of the input, at most `most` a read.
class Bytes : public ByteSource {
 public:
  Bytes(std::string_view bytes, std::size_t most) : bytes_(bytes), most_(most) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    const std::size_t n = std::min({size, most_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t most_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::vector<const quav::inputs::Reader*>& readers = quav::inputs::DocumentReaders();
  const quav::inputs::Reader& reader = *readers[(data[0] & 0x7F) % readers.size()];
  const bool stream = (data[0] & 0x80) != 0;
  const std::size_t readSize = data[1] % 64 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  static const int fd = memfd_create("document_fuzz", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 ||
      pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  Bytes source(bytes, readSize);
  quav::inputs::ReaderInput input{"fuzz", data + 2, std::min<std::size_t>(bytes.size(), 512)};
  if (stream) {
    input.source = &source;
  } else {
    input.fd = fd;
  }
  try {
    const auto documents = reader.Open(input, {.addressHeaders = true, .itemsWithinLines = true});
    std::vector<char> buffer(readSize);
    while (quav::inputs::Document* document = documents->Next()) {
      while (ByteSource* text = document->Next()) {
        for (std::size_t n; (n = text->Read(buffer.data(), readSize)) != 0;) {
          if (n > readSize) std::abort();
        }
      }
    }
  } catch (const quav::Error&) {
    // A damaged document, named: what the scan reports.
  }
  return 0;
}
