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

// What one run of the command gives: its exit status and everything it wrote to standard output
// and standard error.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the command in process, with string streams in place of the standard streams, so a test
// sees all of its output.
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
  // Six occurrences of four distinct addresses: every form must agree on those numbers.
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
    // --addresses goes first and the file last, around each row's own options.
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
  // The messages sit in a nested folder, which is scanned by giving -r with the top folder.
  std::filesystem::create_directories(dir.path() / "mail" / "cur");
  WriteFile(dir / "mail/cur/1.eml", "From: a@x.org\nTo: b@y.de\n");
  WriteFile(dir / "mail/cur/2.eml", "Cc: a@x.org\n");
  // A gzipped mailbox, read with -z (gzip is part of every Debian system).
  WriteFile(dir / "box.mbox", "From c@z.co.uk Mon Jan  1 00:00:00 2024\n");
  // gzip -n leaves the file name and time out of the compressed file; the test stops here if gzip
  // fails.
  ASSERT_EQ(
      std::system(
          ("gzip -n -c '" + dir / "box.mbox" + "' > '" + dir / "mail/box.mbox.gz" + "'").c_str()),
      0);

  const std::string result = dir / "list.txt";
  Outcome outcome = RunWith({"--addresses", "-q", "-r", "-z", "-o", result, dir / "mail"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(ReadFile(result), "a@x.org\r\na@x.org\r\nb@y.de\r\nc@z.co.uk\r\n");

  // Without -q, --files-with-counts writes one line per file to standard error: its name and two
  // tab-separated numbers, both 2 for the first message's two addresses and both 1 for the
  // archive. Standard output keeps the total of 4.
  outcome = RunWith({"--addresses", "-r", "-z", "-c", "--files-with-counts", dir / "mail"});
  EXPECT_EQ(outcome.out, "4\n");
  EXPECT_THAT(outcome.err, HasSubstr(dir / "mail/cur/1.eml\t2\t2\n"));
  EXPECT_THAT(outcome.err, HasSubstr(dir / "mail/box.mbox.gz\t1\t1\n"));
}

// Shards of a corpus with UTF-8 items, scanned apart and merged, give byte for byte what one run
// over the whole corpus gives, in every form, however many shards there are and whichever form
// (counts file, result file, plain list) each shard was written in.
TEST(AddressScan, MergesShardsExactlyInEveryForm) {
  const TempDir dir;
  // Local parts that differ only in case, non-ASCII letters and punctuation, paired below with
  // mixed-case and non-ASCII domains.
  const char* const locals[] = {"jürgen", "Zoë",  "zoë",  "josé.garcía", "a",     "A",
                                "info",   "山田", "θεός", "x+y",         "o'neil"};
  const char* const domains[] = {"example.de",    "Bücher.DE",     "例え.jp",
                                 "example.co.uk", "παράδειγμα.ελ", "x.org"};
  std::vector<std::string> files;
  // A fixed seed makes the 40 files the same on every run.
  unsigned seed = 7;
  for (int f = 0; f < 40; ++f) {
    std::string text = kText;
    for (int i = 0; i < 30; ++i) {
      // A linear congruential step; its higher bits pick the local part and the domain.
      seed = seed * 1103515245 + 12345;
      text.append(" <").append(locals[(seed >> 8) % std::size(locals)]).append("@");
      text.append(domains[(seed >> 16) % std::size(domains)]).append(">\n");
    }
    files.push_back(dir / std::to_string(f));
    WriteFile(files.back(), text);
  }
  // Seven forms; whole[i] is what one run over all files gives in forms[i].
  const std::vector<std::vector<std::string>> forms = {
      {}, {"--counts"}, {"-u"}, {"--csv"}, {"--json"}, {"-c"}, {"-u", "-c"}};
  std::vector<std::string> whole;
  for (const auto& form : forms) {
    std::vector<std::string> args = {"-q", "--addresses"};
    args.insert(args.end(), form.begin(), form.end());
    args.insert(args.end(), files.begin(), files.end());
    const Outcome one = RunWith(args);
    ASSERT_EQ(one.status, 0);
    whole.push_back(one.out);
  }
  // The single run's list must hold a non-ASCII local part with its domain lowercased, so the
  // merge is tested on such items.
  ASSERT_THAT(whole[0], HasSubstr("jürgen@bücher.de\n"));
  // Every shard count from 2 to 16; with 40 files, each shard gets at least two.
  for (std::size_t shards = 2; shards <= 16; ++shards) {
    SCOPED_TRACE(std::to_string(shards) + " shards");
    std::vector<std::string> lists;
    for (std::size_t k = 0; k < shards; ++k) {
      std::vector<std::string> args = {"-q", "--addresses"};
      const std::string list = dir / std::to_string(100 + k);
      // Most shards as counts files, some as result files (CR LF) or plain lists.
      if (k % 3 == 1) {
        args.insert(args.end(), {"-o", list});
      } else if (k % 3 == 0) {
        args.insert(args.end(), {"--counts", "-o", list});
      }
      // Files are dealt round robin: shard k takes files k, k+shards, k+2*shards and so on, so
      // each file is in exactly one shard.
      for (std::size_t f = k; f < files.size(); f += shards) args.push_back(files[f]);
      const Outcome part = RunWith(args);
      ASSERT_EQ(part.status, 0);
      if (k % 3 == 2) WriteFile(list, part.out);
      lists.push_back(list);
    }
    for (std::size_t i = 0; i < forms.size(); ++i) {
      SCOPED_TRACE(forms[i].empty() ? "the list" : forms[i][0]);
      std::vector<std::string> args = {"-q", "--merge"};
      args.insert(args.end(), forms[i].begin(), forms[i].end());
      args.insert(args.end(), lists.begin(), lists.end());
      const Outcome merged = RunWith(args);
      EXPECT_EQ(merged.status, 0);
      // The merged output must equal the single run's output in the same form, byte for byte.
      EXPECT_EQ(merged.out, whole[i]);
    }
  }
}

TEST(AddressScan, UsageAndNothingFound) {
  const TempDir dir;
  // Strings with an @ that the address rules do not take; status 1 stands for a run that finds
  // nothing.
  WriteFile(dir / "none.txt", "1024x768@75 modes.com user@localhost a@co.uk\n");
  Outcome outcome = RunWith({"--addresses", "-q", dir / "none.txt"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  // The options of the other rules are refused with status 2 when they are given with --addresses.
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
  // FF FE before the text is the little-endian byte order mark.
  WriteFile(dir / "marked.txt", "\xFF\xFE" + Utf16Le(text));
  // Two unmarked files, to show that the warning comes for the first one only.
  WriteFile(dir / "bare1.txt", Utf16Le(text));
  WriteFile(dir / "bare2.txt", Utf16Le(text));
  WriteFile(dir / "italian.txt", "\xFF\xFE" + Utf16Le(u"scrivi a mario@example.org, grazie"));
  const std::string both = "J\u00f6rg@example.de\nm\u00fcller@example.de\n";
  // Status 1 rows find nothing: the unmarked files read by default, and the marked file read as
  // bytes. The row without --addresses runs the delimited-string rules on a UTF-16 file.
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
    // -q is added to every row, yet the second row still expects its warning, so -q does not
    // silence it.
    args.insert(args.begin(), "-q");
    const Outcome outcome = RunWith(args);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, row.err);
  }
}

}  // namespace
}  // namespace quav::cli
