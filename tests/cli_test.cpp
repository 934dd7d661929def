#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

Outcome RunWith(const std::vector<std::string>& args, int inputFd = 0) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = Run(args, out, err, inputFd);
  return {status, out.str(), err.str()};
}

class QuavScan : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(mail, "Da: Mario <mario@example.org>\r\nA: info@example.com\r\n cc b@x.net\n");
    WriteFile(other, " again info@example.com and Zed@y.it\n");
    WriteFile(plain, "no addresses here\n");
  }
  TempDir dir;
  const std::string mail = dir / "mail.txt";
  const std::string other = dir / "other.txt";
  const std::string plain = dir / "plain.txt";
};

TEST_F(QuavScan, PrintsSortedItemsAndTheCount) {
  const Outcome r = RunWith({mail});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<mario@example.org\nb@x.net\ninfo@example.com\n");
  EXPECT_EQ(r.err, "Numero occorrenze estratte : 3\n");
}

TEST_F(QuavScan, ScansEveryFileIntoOneList) {
  const Outcome r = RunWith({"-q", "-s", "", "-w", "@", other, mail});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");

  const Outcome both = RunWith({"-q", other, mail});
  EXPECT_EQ(both.out,
            "<mario@example.org\nb@x.net\ninfo@example.com\ninfo@example.com\nZed@y.it\n");
}

TEST_F(QuavScan, CountsAndQuietens) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } rows[] = {
      {"count only", {"-c", mail}, 0, "3\n", "Numero occorrenze estratte : 3\n"},
      {"quiet", {"-q", "-c", mail}, 0, "3\n", ""},
      {"nothing found", {plain}, 1, "", "Numero occorrenze estratte : 0\n"},
      {"settings from options",
       {"-q", "-w", "x.", "-b", "5", "-t", "t", "-a", "5", mail},
       0,
       "b@x.net\n",
       ""},
      {"start character", {"-q", "--start=<", mail}, 0, "<mario@example.org\n", ""},
      {"unique",
       {"-q", "-u", other, mail, other},
       0,
       "<mario@example.org\nb@x.net\ninfo@example.com\nZed@y.it\n",
       ""},
      {"unique count", {"-q", "-u", "-c", other, mail, other}, 0, "7 occorrenze, 4 distinte\n", ""},
      {"a start character beyond ASCII never matches",
       {"-q", "-c", "-s", "\xC3\xA9", mail},
       1,
       "0\n",
       ""},
      {"signed numbers pass", {"-q", "-c", "-b", "-5", "-a", "+2147483647", mail}, 1, "0\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = RunWith(row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
  }
}

TEST_F(QuavScan, WritesTheResultFile) {
  const std::string result = dir / "result.txt";
  const Outcome r = RunWith({"-q", "-o", result, mail});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(result), "<mario@example.org\r\nb@x.net\r\ninfo@example.com\r\n");
}

TEST_F(QuavScan, ReadsStandardInput) {
  const int input = testing::PipeHolding(" x a@b.com\r\n");
  const Outcome r = RunWith({"-q", "-", other}, input);
  close(input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a@b.com\ninfo@example.com\nZed@y.it\n");
}

TEST_F(QuavScan, ReportsTroubleAndGoesOn) {
  const std::string missing = dir / "gone.txt";
  const Outcome r = RunWith({missing, mail});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "<mario@example.org\nb@x.net\ninfo@example.com\n");
  EXPECT_EQ(r.err, "quav-scan: " + missing + ": File not found.\nNumero occorrenze estratte : 3\n");

  const std::string unwritable = dir / "nofolder/out.txt";
  const Outcome save = RunWith({"-q", "-o", unwritable, mail});
  EXPECT_EQ(save.status, 2);
  EXPECT_EQ(save.err, "quav-scan: Cannot create file " + unwritable + ".\n");
}

TEST_F(QuavScan, WarnsAboutMoreThanTenTerminators) {
  const Outcome r = RunWith({"-q", "-t", "a;b;c;d;e;f;g;h;i;j;.com", mail});
  EXPECT_THAT(r.err, HasSubstr("more than 10 terminators"));
}

TEST_F(QuavScan, RefusesBadUsage) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* complaint;
  } rows[] = {
      {"no file", {}, "FILE"},
      {"not a number", {"-b", "forty", "x"}, "forty"},
      {"hexadecimal", {"-a", "0x10", "x"}, "0x10"},
      {"too large", {"-b", "2147483648", "x"}, "2147483648"},
      {"fraction", {"-a", "3.5", "x"}, "3.5"},
      {"two start characters", {"-s", "<<", "x"}, "one character"},
      {"unknown option", {"--colour", "x"}, "colour"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = RunWith(row.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(row.complaint));
    EXPECT_THAT(r.err, HasSubstr("--help"));
  }
}

TEST_F(QuavScan, HelpsAndTellsItsVersion) {
  const Outcome help = RunWith({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--terminators"));
  const Outcome version = RunWith({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_THAT(version.out, HasSubstr("quav-scan "));
}

}  // namespace
}  // namespace quav::cli
