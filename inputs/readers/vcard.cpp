// vCard files (.vcf) with their folded lines joined again: an export folds every line longer
// than 75 bytes, often inside an address (RFC 6350's folding: a line break and one space or tab;
// vCard 2.1's quoted-printable soft line breaks: "=" at the end of a line).
#include <string>
#include <string_view>

#include "inputs/readers.h"
#include "inputs/readers/document_support.h"

namespace quav::inputs {
namespace {

class VcardText : public readers::LineTransform {
 public:
  void Line(std::string_view line, std::string& out) override {
    const bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (folded) {
      line.remove_prefix(1);
    } else if (!softBreak_ && started_) {
      out += '\n';
    }
    started_ = true;
    softBreak_ = !line.empty() && line.back() == '=' && QuotedPrintable(line);
    if (softBreak_) line.remove_suffix(1);
    out.append(line);
  }
  void End(std::string& out) override {
    if (started_) out += '\n';
  }

 private:
  // Whether the property this line belongs to is quoted-printable.
  bool QuotedPrintable(std::string_view line) {
    if (!softBreak_) {
      const std::size_t colon = line.find(':');
      quoted_ = colon != std::string_view::npos &&
                line.substr(0, colon).find("QUOTED-PRINTABLE") != std::string_view::npos;
    }
    return quoted_;
  }

  bool started_ = false;
  bool softBreak_ = false;
  bool quoted_ = false;
};

class Vcard : public Reader {
 public:
  bool Reads(const unsigned char* head, std::size_t got) const override {
    std::string_view text(reinterpret_cast<const char*>(head), got);
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text.substr(0, 11) == "BEGIN:VCARD" || text.substr(0, 11) == "begin:vcard";
  }
  std::unique_ptr<Documents> Open(const ReaderInput& input, const InputWants&) const override {
    return readers::Alone(
        std::make_unique<readers::FilteredDocument>(input, std::make_unique<VcardText>()));
  }
};

}  // namespace

const Reader& VcardReader() {
  static const Vcard reader;
  return reader;
}

}  // namespace quav::inputs
