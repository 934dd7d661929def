// quav-scan --addresses on documents: man pages, POD, Office, OpenDocument and PDF files made
// here, each read as its reader shows it, and as its bytes with --no-documents; and the escapes of
// a man page, each as the man page reader shows it.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/scan_command.h"
#include "engine/platform/unique_fd.h"
#include "inputs/readers.h"
#include "test_support.h"

namespace quav::cli {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::WriteFile;

// What one run of the command gives back: its exit status and everything it wrote to each of its
// two streams.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the command with string streams in place of the real outputs, so that a test can compare
// the whole output and error text at once.
Outcome RunWith(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = Run(args, out, err, options);
  return {status, out.str(), err.str()};
}

// Runs with `bytes` on standard input, from a pipe that a thread of its own fills.
Outcome RunOnPipe(const std::vector<std::string>& args, const std::string& bytes) {
  // `fds[0]` is the read end and becomes the command's input; `fds[1]` is the write end and is
  // filled by the thread below.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // A pipe holds only a limited number of bytes. If this thread wrote everything before Run
  // started reading, a large input would block forever, so writing and reading go on at the same
  // time.
  std::thread writer([&bytes, fd = fds[1]] {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
      // A failed or zero-byte write ends the loop early; the close below still gives the reader
      // its end of input.
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    // Closing the write end is what lets the command's reads reach end of input and stop.
    close(fd);
  });
  RunOptions options;
  options.inputFd = fds[0];
  Outcome got = RunWith(args, options);
  // The read end is closed only after Run has finished with it.
  close(fds[0]);
  // The thread holds `bytes` by reference, so it is joined before this function returns.
  writer.join();
  return got;
}

// Whether this build reads PDF (the arm64 cross build does not).
#ifdef QUAV_READ_PDF
constexpr bool kReadsPdf = true;
#else
// Rows whose bytes begin with "%PDF" are skipped through Unread when this is false.
constexpr bool kReadsPdf = false;
#endif

// Whether this build reads Outlook data files, and the ones tests/make_pst.py made for it.
#ifdef QUAV_READ_PST
constexpr bool kReadsPst = true;
// Reads a prepared .pst file by name from the folder given by QUAV_PST_FIXTURES.
std::string PstFixture(const std::string& name) {
  return testing::ReadFile(std::string(QUAV_PST_FIXTURES) + "/" + name + ".pst");
}
#else
constexpr bool kReadsPst = false;
std::string PstFixture(const std::string&) {
  return "!BDN";
}
#endif

// True for input that this build has no reader for, decided by its first bytes. For example,
// "%PDF-1.4\n…" in a build without QUAV_READ_PDF returns true. This also skips the "a PDF that is
// not one" damage row.
bool Unread(const std::string& bytes) {
  return (bytes.starts_with("%PDF") && !kReadsPdf) || (bytes.starts_with("!BDN") && !kReadsPst);
}

using Members = std::vector<std::pair<std::string, std::string>>;

// A zip of `members` in their order; the first stored, as OpenDocument's mimetype must be.
std::string Zip(const Members& members) {
  // The archive is written into a fixed buffer of 1 << 20 bytes; `used` receives the number of
  // bytes libarchive filled.
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  std::vector<char> bytes(1 << 20);
  std::size_t used = 0;
  archive_write_open_memory(a, bytes.data(), bytes.size(), &used);
  bool first = true;
  for (const auto& [name, content] : members) {
    if (first) {
      // The compression setting applies to the entries whose headers are written after it, so it
      // is chosen before each header.
      archive_write_zip_set_compression_store(a);
    } else {
      archive_write_zip_set_compression_deflate(a);
    }
    first = false;
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size is set before the header is written, and it matches the one archive_write_data call
    // that follows.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, entry);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  // Only the first `used` bytes of the buffer belong to the archive.
  return std::string(bytes.data(), used);
}

// A PDF of pages, each a content stream of text operators, with Helvetica as F1.
std::string Pdf(const std::vector<std::string>& pages) {
  // Object numbers are the vector index plus one. Object 1 is the catalog, object 2 is the page
  // tree (left empty until the kids are known) and object 3 is the font. Each page then adds two
  // objects. With two pages, the first page is object 4 with content 5, and the second is object 6
  // with content 7.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const std::string& content : pages) {
    const std::size_t page = objects.size() + 1;
    // The page's /Contents is `page + 1`, the stream object pushed straight after it.
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 3 0 R >> >> /Contents " +
        std::to_string(page + 1) + " 0 R >>");
    // /Length counts only the content's bytes; the newlines around it belong to the stream and
    // endstream keywords.
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
    // With two pages, `kids` ends up as "4 0 R 6 0 R ".
    kids += std::to_string(page) + " 0 R ";
  }
  // The page tree is filled last because its /Kids and /Count depend on the loop.
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Each offset is the byte position of that object's "N 0 obj" line, which the cross-reference
    // table below must give.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The table has one entry more than there are objects, for the free entry 0.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[21];
    // Each entry is exactly 20 bytes: a 10-digit offset, a 5-digit generation, "n" and a line end.
    // The 21-byte buffer also fits snprintf's terminating NUL.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  // /Size repeats the table's entry count, and startxref gives the table's byte offset recorded
  // above.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Declares the w: and r: prefixes that the Docx body uses for its elements and its hyperlink's
// r:id.
const char kWord[] =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";

std::string Docx() {
  const std::string body =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document ") + kWord +
      "><w:body>"
      // One address in two runs, the second bold, as Word splits them.
      "<w:p><w:r><w:t xml:space=\"preserve\">Write to ada.lo</w:t></w:r><w:r><w:rPr><w:b/>"
      "</w:rPr><w:t>velace@example.org</w:t></w:r></w:p>"
      "<w:p><w:hyperlink r:id=\"rId9\"><w:r><w:t>mail us</w:t></w:r></w:hyperlink></w:p>"
      // Two cells of a table, each its own line.
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a@example.org</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r>"
      "<w:t>b@example.org</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"
      "<w:p><w:r><w:delText>deleted@example.org</w:delText></w:r><w:r><w:t>ja\xC2\xADne@"
      "example.org</w:t></w:r></w:p></w:body></w:document>";
  const std::string rels =
      "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
      "2006/relationships\"><Relationship Id=\"rId9\" Type=\"http://schemas.openxmlformats.org/"
      "officeDocument/2006/relationships/hyperlink\" Target=\"mailto:info@example.com\" "
      "TargetMode=\"External\"/></Relationships>";
  // The content types part comes first here, so it, not the document, is the stored member.
  return Zip({{"[Content_Types].xml", "<Types/>"},
              {"word/document.xml", body},
              {"word/_rels/document.xml.rels", rels},
              {"word/styles.xml", "<w:styles><w:name>style@example.org</w:name></w:styles>"},
              {"docProps/core.xml",
               "<cp:coreProperties xmlns:cp=\"c\" xmlns:dc=\"d\"><dc:creator>Jane</dc:creator>"
               "<cp:lastModifiedBy>jane@example.de</cp:lastModifiedBy></cp:coreProperties>"}});
}

std::string Xlsx() {
  // openpyxl's order: the properties first, the content types last.
  return Zip({{"docProps/app.xml", "<Properties/>"},
              {"xl/sharedStrings.xml",
               "<sst><si><t>c1@example.org</t></si><si><r><t>c2@exam</t></r><r><rPr/><t>ple.org"
               "</t></r></si></sst>"},
              {"xl/worksheets/sheet1.xml",
               "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row><row "
               "r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c></row><row r=\"3\"><c r=\"A3\" "
               "t=\"inlineStr\"><is><t>c3@example.org</t></is></c><c r=\"B3\"><v>42</v></c>"
               "</row></sheetData></worksheet>"},
              {"xl/worksheets/sheet2.xml",
               "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>note to d@example.net "
               "please</t></is></c></row></sheetData></worksheet>"},
              {"[Content_Types].xml", "<Types/>"}});
}

std::string Odt() {
  return Zip(
      {{"mimetype", "application/vnd.oasis.opendocument.text"},
       {"content.xml",
        "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
        " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
        "xmlns:xlink=\"http://www.w3.org/1999/xlink\"><office:body><office:text><text:p>Write to "
        "jo<text:span text:style-name=\"T1\">hn</text:span>@example.it</text:p><text:p><text:a "
        "xlink:href=\"mailto:odt@example.com\">here</text:a></text:p></office:text></office:body>"
        "</office:document-content>"}});
}

// Two lines, the second address drawn in two pieces, and a second page.
std::string TwoPagePdf() {
  return Pdf(
      {"BT /F1 12 Tf 72 700 Td (Write to first@example.org today) Tj ET\n"
       "BT /F1 12 Tf 72 680 Td (or ada.love) Tj ET BT /F1 12 Tf 131.37 680 Td "
       "(lace@example.org) Tj ET",
       "BT /F1 12 Tf 72 700 Td (second page: last@example.net) Tj ET"});
}

// Shown, the page must leave out the macro body between .de and .., and both comment lines. It
// turns \- into "-", drops the \fI and \fP font escapes, keeps the address given to .MT, drops \&,
// turns \(at and \[at] into "@" and puts the .ds string in place of \*(Ad. Read as bytes, the
// escapes cut the addresses differently, giving for example "fIcharles…" and "l@analytical…".
const char kManPage[] =
    ".\\\" A page as groff writes them\n"
    ".TH FROB 1\n"
    ".de XX\n"
    "macro@example.org is never shown\n"
    "..\n"
    ".ds Ad ds@example.org\n"
    ".SH AUTHOR\n"
    "Written by ada\\-l@analytical.example.org and \\fIcharles.babbage@engine.example.co.uk\\fP.\n"
    ".MT pkg\\-team@lists.example.org\n"
    "the team\n"
    ".ME\n"
    "Mail frobnik@lists.i18n\\&.example\\&.it, x\\(atexample.com, y\\[at]example.com or \\*(Ad.\n"
    ".BR joe@example.org (1)\n"
    ".\\\" old@example.org in a comment\n";

// As pod2man and bash's page write them: blank lines first, an index macro defined to show
// nothing, number registers deciding what is shown.
const char kManPageRegisters[] =
    "\n\n"
    ".de IX\n"
    "..\n"
    ".de Au\n"
    "by \\$1\n"
    "..\n"
    ".if !rzZ .nr zZ 0\n"
    ".if \\n(zZ=1 .ig zZ\n"
    ".TH FROB 1\n"
    ".IX Item \"index@example.org\"\n"
    ".Au author@example.org\n"
    ".nr F 2\n"
    ".nr F -1\n"
    ".if \\nF>0 .nr G 1\n"
    ".if (\\nG:(\\n(.g==0)) shown@example.org\n"
    ".if \\n(zZ=1 hidden@example.org\n"
    ".if \\nF-1 hidden@example.net\n";

const char kPod[] =
    "package Frob;\n"
    "my $mail = 'code@example.org';\n"
    "\n"
    "=head1 AUTHOR\n"
    "\n"
    "Marek E<lt>marekr@cpan.orgE<gt>, the L<list|mailto:list@perl.example.org>\n"
    "or C<< jane@example.org >> or bob E<64> example.org, bobE<64>example.net.\n"
    "\n"
    "  verbatim E<lt>v@example.orgE<gt>\n"
    "\n"
    "=cut\n"
    "\n"
    "1;\n";

// Each row is checked five ways with the same expected output: as a file, as the only member of a
// zip with -z, as bytes with --no-documents, and on standard input from a pipe and from an open
// file.
TEST(Documents, EachFormatReadAsItsReaderShowsIt) {
  const TempDir dir;
  const struct {
    const char* name;
    std::string file;
    std::string bytes;
    // Each expected list is in sorted order, one address a line.
    std::string out;      // with --addresses
    std::string asBytes;  // with --no-documents as well
  } cases[] = {
      {"a .docx: runs joined, table cells, a hyperlink's target, properties", "a.docx", Docx(),
       "a@example.org\nada.lovelace@example.org\nb@example.org\ninfo@example.com\n"
       "jane@example.de\njane@example.org\n",
       ""},
      {"an .xlsx: shared strings, inline strings, a second sheet", "a.xlsx", Xlsx(),
       "c1@example.org\nc2@example.org\nc3@example.org\nd@example.net\n", ""},
      {"an .odt: a styled span, a link", "a.odt", Odt(), "john@example.it\nodt@example.com\n", ""},
      {"a PDF: lines, pieces, pages", "a.pdf", TwoPagePdf(),
       "ada.lovelace@example.org\nfirst@example.org\nlast@example.net\n",
       "first@example.org\nlace@example.org\nlast@example.net\n"},
      {"a man page: escapes, fonts, .MT, strings", "frob.1", kManPage,
       "ada-l@analytical.example.org\ncharles.babbage@engine.example.co.uk\nds@example.org\n"
       "frobnik@lists.i18n.example.it\njoe@example.org\npkg-team@lists.example.org\n"
       "x@example.com\ny@example.com\n",
       "ds@example.org\nfIcharles.babbage@engine.example.co.uk\njoe@example.org\n"
       "l@analytical.example.org\nmacro@example.org\nold@example.org\nteam@lists.example.org\n"},
      {"a man page: registers, a macro that shows nothing, one that shows", "frob.3pm",
       kManPageRegisters, "author@example.org\nshown@example.org\n",
       "author@example.org\nhidden@example.net\nhidden@example.org\nindex@example.org\n"
       "shown@example.org\n"},
      {"POD: E<> escapes, links, C<< >>; code and verbatim as they are", "Frob.pm", kPod,
       "bob@example.net\ncode@example.org\njane@example.org\nlist@perl.example.org\n"
       "marekr@cpan.org\n",
       "code@example.org\njane@example.org\nlist@perl.example.org\n"},
      {"a vCard: folded lines, a quoted-printable soft break", "a.vcf",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Jane\r\nEMAIL;TYPE=INTERNET;TYPE=pref:jane.a.very.long."
       "name@exam\r\n ple.org\r\nitem1.EMAIL:bob@example.org\r\nEND:VCARD\r\nBEGIN:VCARD\r\n"
       "VERSION:2.1\r\nNOTE;ENCODING=QUOTED-PRINTABLE:write to carl@exa=\r\nmple.org\r\n"
       "END:VCARD\r\n",
       "bob@example.org\ncarl@example.org\njane.a.very.long.name@example.org\n",
       "bob@example.org\n"},
      {"an Outlook .pst: every message's sender, recipients, headers, bodies", "a.pst",
       PstFixture("mail"),
       "ada@example.org\nbob@example.net\ncarol@example.com\ndave@example.org\n"
       "erin@example.org\nfrank@example.com\ngrace@example.net\nheidi@example.org\n"
       "ivan@example.com\njudy@example.org\nkim@example.com\nleo@example.net\nmia@example.org\n"
       "ned@example.com\n",
       // Its strings are UTF-16 but for the HTML body and the text attachment.
       "frank@example.com\nkim@example.com\n"},
      {"CSV as an address book exports it: text already", "a.csv",
       "\"Name\",\"E-mail Address\"\r\n\"Jane\",\"jane@example.org\"\r\nBob,bob@example.org;carl@"
       "example.org\r\n",
       "bob@example.org\ncarl@example.org\njane@example.org\n",
       "bob@example.org\ncarl@example.org\njane@example.org\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Rows whose format this build cannot read are left out entirely, not checked against their
    // bytes.
    if (Unread(row.bytes)) continue;
    const std::string file = dir / row.file;
    WriteFile(file, row.bytes);
    Outcome got = RunWith({"--addresses", "-q", "-u", file});
    EXPECT_EQ(got.out, row.out);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    // The same as a member of a zip, with -z, read from a stream.
    const std::string zip = dir / (std::string(row.file) + ".zip");
    WriteFile(zip, Zip({{row.file, row.bytes}}));
    got = RunWith({"--addresses", "-q", "-u", "-z", zip});
    EXPECT_EQ(got.out, row.out);
    EXPECT_EQ(got.err, "");
    // With --no-documents only the output is compared, against the row's `asBytes` list.
    got = RunWith({"--addresses", "-q", "-u", "--no-documents", file});
    EXPECT_EQ(got.out, row.asBytes);
    // On standard input with -z, from a pipe and from the file: still the reader's, though a
    // zip, an Office document, is an archive too.
    got = RunOnPipe({"--addresses", "-q", "-u", "-z", "-"}, row.bytes);
    EXPECT_EQ(got.out, row.out);
    EXPECT_EQ(got.err, "");
    // The file is opened here and its descriptor handed to Run as standard input, so the command
    // reads it from a descriptor without being given its name.
    const detail::UniqueFd input(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    RunOptions fromFile;
    fromFile.inputFd = input.get();
    // Only the output is compared for this last way in.
    EXPECT_EQ(RunWith({"--addresses", "-q", "-u", "-z", "-"}, fromFile).out, row.out);
  }
}

// What the man page reader shows of `page`: the texts of its documents, one after the other.
std::string ShownOfManPage(const std::string& page) {
  // The reader pulls the page's bytes from `source`, while `head` gives it the first bytes to look
  // at without reading.
  testing::StringSource source(page);
  inputs::ReaderInput input;
  input.name = "page.1";
  input.head = reinterpret_cast<const unsigned char*>(page.data());
  // The head is at most 512 bytes; a shorter page is given whole.
  input.headSize = std::min<std::size_t>(page.size(), 512);
  input.source = &source;
  // Opened with default wants, so only the reader's own handling of the text is checked.
  const std::unique_ptr<inputs::Documents> documents =
      inputs::ManPageReader().Open(input, InputWants{});
  std::string shown;
  // Each document, and each text within it, is drained until Read returns 0, and all of it is
  // appended in order.
  while (inputs::Document* document = documents->Next()) {
    while (ByteSource* text = document->Next()) {
      char buffer[256];
      while (const std::size_t got = text->Read(buffer, sizeof buffer)) shown.append(buffer, got);
    }
  }
  return shown;
}

TEST(Documents, ManPageEscapesShowAsManShowsThem) {
  const std::string title = ".TH FROB 1\n";
  // Each case is expected to show what the title alone shows, followed by the row's text. This
  // keeps the checks independent of what .TH itself shows.
  const std::string shownOfTitle = ShownOfManPage(title);
  const struct {
    const char* name;
    const char* lines;
    const char* shown;
  } cases[] = {
      {"hyphens, backslashes, dots, quotes", "a\\-b\\=c \\e\\\\\\.\\'\\`", "a-b-c \\\\.'`\n"},
      {"spaces", "a\\ b\\~c\\0d\\te", "a b c d e\n"},
      {"escapes that show nothing",
       "a\\&b\\:c\\|d\\^e\\/f\\,g\\%h\\)i\\zj\\{k\\}l\\pm\\rn\\uo\\dp\\aq", "abcdefghijklmnopq\n"},
      {"fonts, registers, colours, arguments",
       "\\fBbold\\fP \\f(CWcw\\f[] \\n(xx\\gA\\kx\\m[red]\\M[blue]\\V[HOME]\\Y[x]\\$1end",
       "bold cw end\n"},
      {"sizes, of one digit or two up to 39", "\\s+2big\\s0 \\s(12x\\s[14]y\\s-1z\\s36w\\s39v",
       "big xyz6w9v\n"},
      {"delimited arguments passed over",
       "a\\w'xyz'b\\h'3m'c\\v'1'd\\l'2i'e\\L'1'f\\D'l 1 1'g\\X'ps'h\\b'abc'i\\x'1'j\\A'id'k"
       "\\B'1'l\\R'x 1'm\\Z'zz'n\\S'10'o\\H'12'p",
       "abcdefghijklmnop\n"},
      {"overstruck characters: the first", "\\o'ab'c", "ac\n"},
      {"special characters by name and number",
       "\\(at\\[at]\\[u0040]\\[u1F600_0301]\\[char64]\\C'at'\\N'64'\\(em\\[xx]",
       "@@@\xF0\x9F\x98\x80@@@--\n"},
      {"an unknown escape shows its character", "\\qx", "qx\n"},
      {"strings, and strings inside strings",
       ".ds Bb b@x\n.ds A <\\*(Bb>\n\\*A \\*(Bb \\*[Bb] \\*(Zz", "<b@x> b@x b@x \n"},
      {"comments, and a line joined by \\# or \\c or an escaped break",
       "shown\\\" hidden\na\\#b\nc\nd\\c\ne\nf\\cg\nh\\\ni", "shown\nac\nde\nfg\nhi\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // The page handed to the reader is the title, the row's lines and a final newline.
    EXPECT_EQ(ShownOfManPage(title + row.lines + "\n"), shownOfTitle + row.shown);
  }
}

// Each damaged input is named first and followed by a readable file. The run must report the
// damage, still list the good file's address and end with status 2.
TEST(Documents, DamageIsNamedAndTheOtherInputsCount) {
  const TempDir dir;
  const std::string good = dir / "good.txt";
  WriteFile(good, "ok@example.org\n");
  const std::string docx = Docx();
  // The document part opens elements it never closes, so the reader must name that member in its
  // message.
  const std::string notXml =
      Zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:document><w:p>"}});
  std::string encrypted = TwoPagePdf();
  // rfind finds the trailer's /Root, so the /Encrypt dictionary lands in the trailer.
  encrypted.insert(encrypted.rfind("/Root"),
                   "/Encrypt << /Filter /Standard /V 1 /R 2 /O "
                   "<00> /U <00> /P -4 >> ");
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"a zip cut short", docx.substr(0, docx.size() / 2), ": damaged document: "},
      {"a part that is not XML", notXml, ": damaged document: word/document.xml: "},
      {"a PDF that is not one", "%PDF-1.4\nnothing here\n", ": damaged document: "},
      {"an encrypted PDF", encrypted, ": encrypted, not read"},
      {"a .pst cut short", PstFixture("truncated"), ": damaged document: truncated, "},
      {"a .pst whose node B-tree is broken", PstFixture("btree"), ": damaged document: "},
      {"a .pst encrypted with a key", PstFixture("encrypted"), ": encrypted, not read"},
      {"a .pst that libpst fails on", PstFixture("crash"),
       ": damaged document: libpst failed on it"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    if (Unread(row.bytes)) continue;
    // Every row overwrites the same file, so the expected message always names the same path.
    const std::string bad = dir / "bad.doc";
    WriteFile(bad, row.bytes);
    const Outcome got = RunWith({"--addresses", "-q", bad, good});
    // Only a substring is checked, because the reason after each message's fixed part is not
    // pinned.
    EXPECT_THAT(got.err, HasSubstr("quav-scan: " + bad + row.message));
    EXPECT_EQ(got.out, "ok@example.org\n");
    EXPECT_EQ(got.status, 2);
  }
}

#ifdef QUAV_READ_PST
// Each message of a .pst is a document of its own, named after it, whose texts give its
// addresses: those of its properties and of its transport headers (but its Message-ID), and
// those of its bodies.
TEST(Documents, EachMessageOfAPstIsADocument) {
  const TempDir dir;
  const std::string pst = dir / "mail.pst";
  WriteFile(pst, PstFixture("mail"));
  const struct {
    const char* name;
    std::string addresses;
  } messages[] = {
      {"mail.pst:message 1",
       "ada@example.org\nbob@example.net\ncarol@example.com\ndave@example.org\n"},
      {"mail.pst:message 2", "erin@example.org\nfrank@example.com\ngrace@example.net\n"},
      {"mail.pst:message 3", "heidi@example.org\nivan@example.com\n"},
      // A text file, an image (left out), a message attached whole.
      {"mail.pst:message 4",
       "judy@example.org\nkim@example.com\nleo@example.net\nmia@example.org\nned@example.com\n"},
  };
  // Both settings of addressHeaders must give the same addresses for every message.
  for (const bool addressHeaders : {true, false}) {
    const detail::UniqueFd fd(open(pst.c_str(), O_RDONLY | O_CLOEXEC));
    // The head is the fixture's first 512 bytes at most, the same bytes the descriptor starts
    // with. Reads must accept them before Open is tried.
    const std::string head = PstFixture("mail").substr(0, 512);
    const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
    ASSERT_TRUE(inputs::PstReader().Reads(bytes, head.size()));
    InputWants wants;
    wants.addressHeaders = addressHeaders;
    const std::unique_ptr<inputs::Documents> documents =
        inputs::PstReader().Open({"mail.pst", bytes, head.size(), fd.get(), 0}, wants);
    for (const auto& row : messages) {
      SCOPED_TRACE(row.name);
      // Messages come out in order, one document each, named after the file and the message's
      // number.
      inputs::Document* message = documents->Next();
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(message->name(), row.name);
      std::string texts;
      char buffer[4096];
      while (ByteSource* text = message->Next()) {
        for (std::size_t got; (got = text->Read(buffer, sizeof buffer)) != 0;)
          texts.append(buffer, got);
      }
      EXPECT_THAT(message->Warnings(), ::testing::IsEmpty());
      // The texts are not compared directly. They are saved and run through the command, so only
      // the addresses they yield are pinned.
      const std::string file = dir / "message.txt";
      WriteFile(file, texts);
      EXPECT_EQ(RunWith({"--addresses", "-q", "-u", file}).out, row.addresses) << texts;
    }
    // The fixture holds exactly four messages.
    EXPECT_EQ(documents->Next(), nullptr);
  }
  // A message whose block is lost is damaged on its own: the others, and the other inputs, count.
  const std::string lost = dir / "lost.pst";
  // In this fixture the second message's block is lost.
  WriteFile(lost, PstFixture("message"));
  const std::string good = dir / "good.txt";
  WriteFile(good, "ok@example.org\n");
  const Outcome got = RunWith({"--addresses", "-q", "-u", lost, good});
  EXPECT_EQ(got.err,
            "quav-scan: " + lost + ":message 2: damaged message: its properties cannot be read.\n");
  // The addresses of messages 1, 3 and 4, then the good file's, all still come out in order.
  EXPECT_EQ(got.out, messages[0].addresses + messages[2].addresses + messages[3].addresses +
                         "ok@example.org\n");
  EXPECT_EQ(got.status, 2);
}

#endif

}  // namespace
}  // namespace quav::cli
