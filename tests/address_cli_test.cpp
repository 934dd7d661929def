// quav-scan --addresses: the address rules behind every option of the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "cli/scan_command.h"
#include "test_support.h"

namespace quav::cli {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunWith(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = Run(args, out, err);
  return {status, out.str(), err.str()};
}

// A changelog trailer, a header, markup and prose: what the default rules cut badly.
const char kText[] =
    " -- Jane Doe <jane@debian.org>  Mon, 01 Jan 2024 10:00:00 +0100\n"
    "From: \"Nix\" <nix@esperi.org.uk>\r\n"
    "<a href=\"mailto:Info@Example.DE\">Info@Example.DE</a>\n"
    "Write to müller@example.de or (jane@debian.org).\n";

TEST(AddressScan, OutputForms) {
  const TempDir dir;
  const std::string box = dir / "box.txt";
  WriteFile(box, kText);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"one item a line, sorted",
       {"-q"},
       "Info@example.de\nInfo@example.de\njane@debian.org\njane@debian.org\nmüller@example.de\n"
       "nix@esperi.org.uk\n"},
      {"unique",
       {"-q", "-u"},
       "Info@example.de\njane@debian.org\nmüller@example.de\nnix@esperi.org.uk\n"},
      {"count", {"-q", "-c"}, "6\n"},
      {"count of distinct ones", {"-q", "-c", "-u"}, "6 occorrenze, 4 distinte\n"},
      {"counts",
       {"-q", "--counts"},
       "2\tInfo@example.de\n2\tjane@debian.org\n1\tmüller@example.de\n1\tnix@esperi.org.uk\n"},
      {"csv",
       {"-q", "--csv"},
       "item,count\nInfo@example.de,2\njane@debian.org,2\nmüller@example.de,1\nnix@esperi.org.uk,"
       "1\n"},
      {"json",
       {"-q", "--json"},
       "{\"item\": \"Info@example.de\", \"count\": 2}\n{\"item\": \"jane@debian.org\", \"count\": "
       "2}\n"
       "{\"item\": \"müller@example.de\", \"count\": 1}\n"
       "{\"item\": \"nix@esperi.org.uk\", \"count\": 1}\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.insert(args.begin(), "--addresses");
    args.push_back(box);
    const Outcome outcome = RunWith(args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, "");
  }
}

TEST(AddressScan, FoldersArchivesAndTheResultFile) {
  const TempDir dir;
  std::filesystem::create_directories(dir.path() / "mail" / "cur");
  WriteFile(dir / "mail/cur/1.eml", "From: a@x.org\nTo: b@y.de\n");
  WriteFile(dir / "mail/cur/2.eml", "Cc: a@x.org\n");
  // A gzipped mailbox, read with -z (gzip is part of every Debian system).
  WriteFile(dir / "box.mbox", "From c@z.co.uk Mon Jan  1 00:00:00 2024\n");
  ASSERT_EQ(
      std::system(
          ("gzip -n -c '" + dir / "box.mbox" + "' > '" + dir / "mail/box.mbox.gz" + "'").c_str()),
      0);

  const std::string result = dir / "list.txt";
  Outcome outcome = RunWith({"--addresses", "-q", "-r", "-z", "-o", result, dir / "mail"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(ReadFile(result), "a@x.org\r\na@x.org\r\nb@y.de\r\nc@z.co.uk\r\n");

  outcome = RunWith({"--addresses", "-r", "-z", "-c", "--files-with-counts", dir / "mail"});
  EXPECT_EQ(outcome.out, "4\n");
  EXPECT_THAT(outcome.err, HasSubstr(dir / "mail/cur/1.eml\t2\t2\n"));
  EXPECT_THAT(outcome.err, HasSubstr(dir / "mail/box.mbox.gz\t1\t1\n"));
}

TEST(AddressScan, UsageAndNothingFound) {
  const TempDir dir;
  WriteFile(dir / "none.txt", "1024x768@75 modes.com user@localhost a@co.uk\n");
  Outcome outcome = RunWith({"--addresses", "-q", dir / "none.txt"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  for (const char* option : {"-w@", "-s<", "-b5", "-t.de", "-a9"}) {
    SCOPED_TRACE(option);
    outcome = RunWith({"--addresses", option, dir / "none.txt"});
    EXPECT_EQ(outcome.status, 2);
    EXPECT_THAT(outcome.err, HasSubstr("--addresses takes none of -w, -s, -b, -t and -a"));
  }
}

std::string Utf16Le(std::u16string_view text) {
  std::string bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

// Windows' "Unicode" text: UTF-16 with a byte order mark, or without one when asked.
TEST(AddressScan, Encodings) {
  const TempDir dir;
  const std::u16string text = u"Write to m\u00fcller@example.de, <J\u00f6rg@Example.DE>\r\n";
  WriteFile(dir / "marked.txt", "\xFF\xFE" + Utf16Le(text));
  WriteFile(dir / "bare1.txt", Utf16Le(text));
  WriteFile(dir / "bare2.txt", Utf16Le(text));
  WriteFile(dir / "italian.txt", "\xFF\xFE" + Utf16Le(u"scrivi a mario@example.org, grazie"));
  const std::string both = "J\u00f6rg@example.de\nm\u00fcller@example.de\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"a byte order mark says UTF-16", {"--addresses", dir / "marked.txt"}, 0, both, ""},
      {"without one, told once how to read it",
       {"--addresses", dir / "bare1.txt", dir / "bare2.txt"},
       1,
       "",
       "quav-scan: warning: " + dir / "bare1.txt" +
           ": looks like UTF-16 without a byte order mark; --encoding=utf-16le reads it as "
           "such\n"},
      {"read as asked", {"--addresses", "--encoding=utf-16le", dir / "bare1.txt"}, 0, both, ""},
      {"bytes", {"--addresses", "--encoding=bytes", dir / "marked.txt"}, 1, "", ""},
      {"the delimited strings of a UTF-16 file",
       {dir / "italian.txt"},
       0,
       "mario@example.org\n",
       ""},
      {"an encoding it does not know",
       {"--encoding=latin1", dir / "italian.txt"},
       2,
       "",
       "quav-scan: --encoding: must be auto, bytes, utf-8, utf-16le or utf-16be: latin1\n"
       "Try 'quav-scan --help' for more information.\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = row.args;
    args.insert(args.begin(), "-q");
    const Outcome outcome = RunWith(args);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, row.err);
  }
}

}  // namespace
}  // namespace quav::cli
