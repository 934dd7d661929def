#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cli/scan_command.h"
#include "engine/addresses/address_rules.h"
#include "inputs/archive_members.h"
#include "inputs/folder_walk.h"
#include "inputs/readers.h"
#include "inputs/scan_inputs.h"
#include "test_support.h"

namespace quav::inputs {
namespace {

using cli::Run;
using cli::RunOptions;

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ReadFile;
using ::testing::StartsWith;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::WriteFile;

struct Member {
  std::string name;
  std::string content;
  bool folder = false;
};

// Writes an archive (or, with ARCHIVE_FORMAT_RAW, one compressed stream) with libarchive's
// writer.
void WriteArchive(const std::string& fileName, int format, const std::vector<int>& filters,
                  const std::vector<Member>& members) {
  archive* a = archive_write_new();
  const auto check = [&](int status) {
    if (status != ARCHIVE_OK) {
      const std::string what = archive_error_string(a) ? archive_error_string(a) : "?";
      archive_write_free(a);
      throw std::runtime_error("writing " + fileName + ": " + what);
    }
  };
  check(archive_write_set_format(a, format));
  for (const int filter : filters) check(archive_write_add_filter(a, filter));
  // lz4 blocks of 64 KiB rather than 4 MiB, bzip2 blocks of 100 kB rather than 900, so that a
  // test's data is several blocks: a block gives nothing until it is whole.
  if (std::ranges::find(filters, ARCHIVE_FILTER_LZ4) != filters.end()) {
    check(archive_write_set_filter_option(a, "lz4", "block-size", "4"));
  }
  if (std::ranges::find(filters, ARCHIVE_FILTER_BZIP2) != filters.end()) {
    check(archive_write_set_filter_option(a, "bzip2", "compression-level", "1"));
  }
  check(archive_write_open_filename(a, fileName.c_str()));
  for (const Member& m : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, m.name.c_str());
    archive_entry_set_filetype(entry, m.folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, m.folder ? 0755 : 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(m.content.size()));
    check(archive_write_header(a, entry));
    if (!m.content.empty() && archive_write_data(a, m.content.data(), m.content.size()) !=
                                  static_cast<la_ssize_t>(m.content.size())) {
      check(ARCHIVE_FATAL);
    }
    archive_entry_free(entry);
  }
  check(archive_write_close(a));
  archive_write_free(a);
}

std::string Drain(ByteSource& source) {
  std::string text;
  char buffer[7];  // small, so that reads end in the middle of the decoder's blocks
  for (std::size_t got; (got = source.Read(buffer, sizeof buffer)) != 0;) text.append(buffer, got);
  return text;
}

struct Seen {
  std::string name;
  std::string content;  // or, when reading failed, "error: " and the message
};

// Visits every member, reading each whole and catching its error, as the scan does.
MemberVisit Collect(std::vector<Seen>& seen) {
  return [&seen](const std::string& name, ByteSource& source) {
    try {
      seen.push_back({name, Drain(source)});
    } catch (const Error& e) {
      seen.push_back({name, std::string("error: ") + e.what()});
    }
  };
}

bool operator==(const Seen& a, const Seen& b) {
  return a.name == b.name && a.content == b.content;
}
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.name << " = \"" << s.content.substr(0, 200) << (s.content.size() > 200 ? "...\"" : "\"");
}

// Text that compresses well but is not all the same, long enough for several decoder blocks.
std::string MailText(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text +=
        "From: user" + std::to_string(i) + "@example.com line " + std::to_string(i * 7919) + "\r\n";
  }
  return text;
}

std::vector<std::string> Items(const ResultList& list) {
  std::vector<std::string> items;
  list.ForEach([&](std::string_view item) { items.emplace_back(item); });
  return items;
}

std::string Message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.DisplayText();
  } catch (...) {
    return "(not a quav::Error)";
  }
}

// ---- Walking folders ----

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "mail/old/older");
    fs::create_directories(dir / "mail/b");
    fs::create_directories(dir / "elsewhere");
    for (const char* name : {"mail/z.eml", "mail/a.txt", "mail/b.eml", "mail/b/c.eml",
                             "mail/old/x.eml", "mail/old/older/y.txt", "elsewhere/far.eml"}) {
      WriteFile(dir / name, "text");
    }
    fs::create_symlink(dir / "elsewhere", dir / "mail/link-to-folder");
    fs::create_symlink(dir / "elsewhere/far.eml", dir / "mail/link.eml");
    fs::create_symlink(dir / "mail", dir / "mail/old/loop");
    ASSERT_EQ(mkfifo((dir / "mail/fifo.eml").c_str(), 0644), 0);
  }

  std::vector<std::string> Expand(const std::vector<std::string>& operands,
                                  const WalkOptions& options,
                                  std::vector<std::string>* skipped = nullptr) {
    return ExpandInputs(operands, options, [&](const Error& e) {
      ASSERT_NE(skipped, nullptr) << e.what();
      skipped->push_back(e.DisplayText());
    });
  }

  TempDir dir;
  const std::string mail = dir / "mail";
};

TEST_F(Walk, ListsTheRegularFilesUnderAFolderSortedByPath) {
  const std::string m = mail;
  struct Row {
    const char* name;
    WalkOptions options;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"recursive",
       {true, false, {}, {}, {}},
       {m + "/a.txt", m + "/b.eml", m + "/b/c.eml", m + "/old/older/y.txt", m + "/old/x.eml",
        m + "/z.eml"}},
      {"include",
       {true, false, {"*.eml"}, {}, {}},
       {m + "/b.eml", m + "/b/c.eml", m + "/old/x.eml", m + "/z.eml"}},
      {"two includes",
       {true, false, {"a.*", "y.*"}, {}, {}},
       {m + "/a.txt", m + "/old/older/y.txt"}},
      {"exclude", {true, false, {}, {"*.eml", "a*"}, {}}, {m + "/old/older/y.txt"}},
      {"include and exclude",
       {true, false, {"*.eml"}, {"[bz]*"}, {}},
       {m + "/b/c.eml", m + "/old/x.eml"}},
      {"globs see the name, not the path", {true, false, {"old*"}, {}, {}}, {}},
      // The link to the folder is walked, the loop back to mail/ is not walked again.
      {"links followed",
       {true, true, {"*.eml"}, {}, {}},
       {m + "/b.eml", m + "/b/c.eml", m + "/link-to-folder/far.eml", m + "/link.eml",
        m + "/old/x.eml", m + "/z.eml"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(Expand({mail}, row.options), ElementsAreArray(row.expected));
  }
}

TEST_F(Walk, KeepsOperandsInOrderAndPassesAllButFoldersThrough) {
  const std::string file = dir / "elsewhere/far.eml";
  const std::string missing = dir / "missing.txt";
  EXPECT_THAT(Expand({file, "-", mail, missing}, {}), ElementsAre(file, "-", mail, missing));

  const WalkOptions recursive{true, false, {"*.txt"}, {}, {}};
  // "mail/" keeps its one slash.
  EXPECT_THAT(Expand({file, mail + "/", missing}, recursive),
              ElementsAre(mail + "/a.txt", mail + "/old/older/y.txt", missing));
  // A link named as an operand is followed even without -L.
  EXPECT_THAT(Expand({dir / "mail/link-to-folder"}, recursive), ElementsAre());
  EXPECT_THAT(Expand({dir / "mail/link-to-folder"}, {true, false, {}, {}, {}}),
              ElementsAre(dir / "mail/link-to-folder/far.eml"));
}

// As GNU grep's: the globs filter the files named as operands too, by the whole name or any
// part after a '/'; --exclude-dir leaves out folders met in the walk and named ones.
TEST_F(Walk, FiltersOperandsAsGrepDoes) {
  const std::string file = dir / "elsewhere/far.eml";
  const std::string m = mail;
  const struct {
    const char* name;
    std::vector<std::string> operands;
    WalkOptions options;
    std::vector<std::string> expected;
  } rows[] = {
      {"exclude, no -r",
       {file, "-", "notes.txt"},
       {false, false, {}, {"*.eml"}, {}},
       {"-", "notes.txt"}},
      {"include, no -r", {file, "notes.txt"}, {false, false, {"*.eml"}, {}, {}}, {file}},
      {"a glob with a slash, by a part after one",
       {file, "notes.txt"},
       {false, false, {}, {"elsewhere/*"}, {}},
       {"notes.txt"}},
      {"exclude-dir in the walk",
       {mail},
       {true, false, {}, {}, {"old"}},
       {m + "/a.txt", m + "/b.eml", m + "/b/c.eml", m + "/z.eml"}},
      {"exclude-dir of an operand", {mail, file}, {true, false, {}, {}, {"ma*"}}, {file}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(Expand(row.operands, row.options), ElementsAreArray(row.expected));
  }
}

// A link back to a folder above is walked once, with the warning grep gives.
TEST_F(Walk, WarnsOfALoopOfLinks) {
  std::vector<std::string> warnings;
  const auto found = ExpandInputs({mail + "/old"}, {true, true, {"*.eml"}, {}, {}}, {},
                                  [&](const std::string& message) { warnings.push_back(message); });
  EXPECT_THAT(found,
              ElementsAre(mail + "/old/loop/b.eml", mail + "/old/loop/b/c.eml",
                          mail + "/old/loop/link-to-folder/far.eml", mail + "/old/loop/link.eml",
                          mail + "/old/loop/z.eml", mail + "/old/x.eml"));
  EXPECT_THAT(warnings, ElementsAre(mail + "/old/loop/old: recursive directory loop"));
}

TEST_F(Walk, ReportsALinkToNothingWhenFollowingLinks) {
  std::filesystem::create_symlink(dir / "gone", dir / "mail/b/broken.eml");
  std::vector<std::string> skipped;
  const auto found = Expand({dir / "mail/b"}, {true, true, {}, {}, {}}, &skipped);
  EXPECT_THAT(found, ElementsAre(dir / "mail/b/c.eml"));
  EXPECT_THAT(skipped, ElementsAre(dir / "mail/b/broken.eml" + ": File not found."));
  // Without -L the link is simply not an input.
  EXPECT_THAT(Expand({dir / "mail/b"}, {true, false, {}, {}, {}}),
              ElementsAre(dir / "mail/b/c.eml"));
}

// Runs `body` in a child process and returns what it returned. With `asNobody`, when the tests
// run as root, the child takes the user "nobody" so that permissions apply to it; returns nothing
// when it cannot.
std::optional<std::string> InChild(const std::function<std::string()>& body, bool asNobody) {
  constexpr int kNoSuchUser = 3;
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close(fds[0]);
    if (asNobody && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
         setresuid(65534, 65534, 65534) != 0)) {
      _exit(kNoSuchUser);
    }
    try {
      const std::string text = body();
      const bool ok = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      _exit(ok ? 0 : 4);
    } catch (...) {
      _exit(5);
    }
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return text;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != kNoSuchUser) {
    ADD_FAILURE() << "the child process failed, status " << status;
  }
  return std::nullopt;
}

TEST_F(Walk, ReportsUnreadableEntriesOneLineEachAndScansTheRest) {
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // nobody may enter
  for (const char* folder : {"mail", "mail/old", "mail/b", "mail/old/older"}) {
    ASSERT_EQ(chmod((dir / folder).c_str(), 0777), 0);
  }
  WriteFile(dir / "mail/b/found.eml", "to first@example.com ");
  WriteFile(dir / "mail/old/secret.eml", "to hidden@example.com ");
  ASSERT_EQ(chmod((dir / "mail/old/secret.eml").c_str(), 0), 0);
  ASSERT_EQ(chmod((dir / "mail/old/older").c_str(), 0), 0);

  const auto seen = InChild(
      [&] {
        std::string text;
        const auto inputs =
            ExpandInputs({mail}, {true, false, {"*.eml"}, {}, {}},
                         [&](const Error& e) { text += "skipped " + e.DisplayText() + "\n"; });
        InputsJob job;
        const ScanReport report = ScanInputs(inputs, job);
        for (const PartResult& part : report.parts) {
          text += part.error ? "error " + Message(part.error) + "\n" : "";
        }
        for (const std::string& item : Items(report.list)) text += "item " + item + "\n";
        return text;
      },
      true);
  ASSERT_EQ(chmod((dir / "mail/old/older").c_str(), 0755), 0);
  if (!seen) GTEST_SKIP() << "cannot run as an ordinary user here";
  EXPECT_EQ(*seen, "skipped " + mail + "/old/older: File access denied.\n" +  //
                       "error " + mail + "/old/secret.eml: File access denied.\n" +
                       "item first@example.com\n");
}

// ---- Compressed files and archives ----

TEST(ForEachMember, DecompressesEachKindOfStream) {
  TempDir dir;
  const std::string text = MailText(3000);
  struct Row {
    const char* name;
    std::vector<int> filters;
  };
  const Row rows[] = {
      {"gzip", {ARCHIVE_FILTER_GZIP}},
      {"bzip2", {ARCHIVE_FILTER_BZIP2}},
      {"xz", {ARCHIVE_FILTER_XZ}},
      {"lzma", {ARCHIVE_FILTER_LZMA}},
      {"zstd", {ARCHIVE_FILTER_ZSTD}},
      {"lz4", {ARCHIVE_FILTER_LZ4}},
      {"gzip twice", {ARCHIVE_FILTER_GZIP, ARCHIVE_FILTER_GZIP}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = dir / (std::string(row.name) + ".z");
    WriteArchive(file, ARCHIVE_FORMAT_RAW, row.filters, {{"data", text}});
    std::vector<Seen> seen;
    EXPECT_TRUE(ForEachMember(file, Collect(seen)));
    EXPECT_THAT(seen, ElementsAre(Seen{file, text}));
  }
}

TEST(ForEachMember, ReadsEveryRegularMemberOfEachKindOfArchive) {
  TempDir dir;
  const std::vector<Member> members = {{"inbox/", "", true},
                                       {"inbox/1.eml", "one a@x.com "},
                                       {"empty.txt", ""},
                                       {"inbox/2.eml", MailText(2000)}};
  struct Row {
    const char* name;
    int format;
    std::vector<int> filters;
  };
  const Row rows[] = {
      {"zip", ARCHIVE_FORMAT_ZIP, {}},
      {"tar", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, {}},
      {"tar.gz", ARCHIVE_FORMAT_TAR_USTAR, {ARCHIVE_FILTER_GZIP}},
      {"tar.zst", ARCHIVE_FORMAT_TAR_USTAR, {ARCHIVE_FILTER_ZSTD}},
      {"tar.xz", ARCHIVE_FORMAT_TAR_GNUTAR, {ARCHIVE_FILTER_XZ}},
      {"7z", ARCHIVE_FORMAT_7ZIP, {}},
      {"cpio", ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, {}},
      {"cpio.bz2", ARCHIVE_FORMAT_CPIO_POSIX, {ARCHIVE_FILTER_BZIP2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = dir / (std::string("box.") + row.name);
    WriteArchive(file, row.format, row.filters, members);
    std::vector<Seen> seen;
    EXPECT_TRUE(ForEachMember(file, Collect(seen)));
    // In the archive's order, which is not always the order of writing (7z puts empty files
    // last).
    EXPECT_THAT(seen, UnorderedElementsAre(Seen{file + ":inbox/1.eml", members[1].content},
                                           Seen{file + ":empty.txt", ""},
                                           Seen{file + ":inbox/2.eml", members[3].content}));
  }
}

TEST(ForEachMember, LeavesPlainAndUnopenableFilesToThePlainScan) {
  TempDir dir;
  WriteFile(dir / "plain.txt", "just text a@x.com\n");
  WriteFile(dir / "empty.txt", "");
  // Texts that begin like a cpio header, a bzip2 stream, a legacy lzma stream.
  WriteFile(dir / "digits.txt", "070701 is the number of a@x.com\n");
  WriteFile(dir / "bzh.txt", "BZh9 and then a@x.com\n");
  WriteFile(dir / "lzma.txt", std::string("\x5D\0\0 a@x.com", 11));
  for (const std::string& file :
       {dir / "plain.txt", dir / "empty.txt", dir / "digits.txt", dir / "bzh.txt", dir / "lzma.txt",
        dir / "missing", dir.path().string()}) {
    SCOPED_TRACE(file);
    std::vector<Seen> seen;
    EXPECT_FALSE(ForEachMember(file, Collect(seen)));
    EXPECT_THAT(seen, ElementsAre());
  }
}

TEST(ForEachMember, ReadsStandardInputWhateverItHolds) {
  TempDir dir;
  WriteArchive(dir / "in.gz", ARCHIVE_FORMAT_RAW, {ARCHIVE_FILTER_GZIP}, {{"data", "gz a@x.com"}});
  WriteArchive(dir / "in.zip", ARCHIVE_FORMAT_ZIP, {}, {{"m.txt", "zipped"}});
  WriteArchive(dir / "in.tar.xz", ARCHIVE_FORMAT_TAR_USTAR, {ARCHIVE_FILTER_XZ},
               {{"t.txt", "tarred"}});
  WriteArchive(dir / "in.7z", ARCHIVE_FORMAT_7ZIP, {}, {{"s.txt", "sevened"}});
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<Seen> expected;
  };
  const Row rows[] = {
      {"plain", "plain a@x.com", {{"(standard input)", "plain a@x.com"}}},
      {"gzip", ReadFile(dir / "in.gz"), {{"(standard input)", "gz a@x.com"}}},
      {"zip", ReadFile(dir / "in.zip"), {{"(standard input):m.txt", "zipped"}}},
      {"tar.xz", ReadFile(dir / "in.tar.xz"), {{"(standard input):t.txt", "tarred"}}},
      // libarchive must seek in a 7z: a pipe's is read into memory.
      {"7z", ReadFile(dir / "in.7z"), {{"(standard input):s.txt", "sevened"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = testing::PipeHolding(row.bytes);
    std::vector<Seen> seen;
    ForEachMemberOfDescriptor(fd, "(standard input)", Collect(seen));
    close(fd);
    EXPECT_THAT(seen, ElementsAreArray(row.expected));

    // The same pipe named as a file, as a shell's <(...) gives it: read once, nothing lost.
    fd = testing::PipeHolding(row.bytes);
    const std::string name = "/dev/fd/" + std::to_string(fd);
    seen.clear();
    EXPECT_TRUE(ForEachMember(name, Collect(seen)));
    close(fd);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].content, row.expected[0].content);

    // And standard input redirected from a file, read from where the shell left it.
    const std::string file = dir / "stdin";
    WriteFile(file, "skipped" + row.bytes);
    fd = open(file.c_str(), O_RDONLY);
    ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
    seen.clear();
    ForEachMemberOfDescriptor(fd, "(standard input)", Collect(seen));
    close(fd);
    EXPECT_THAT(seen, ElementsAreArray(row.expected));
  }
}

// Digits that begin a cpio header, or a block of zeros that ends a tar, can begin a text too:
// where no archive follows, the text is read, plain, compressed, named or through a pipe.
TEST(ForEachMember, ReadsTextsThatBeginLikeATarOrCpioAsText) {
  TempDir dir;
  const struct {
    const char* name;
    std::string text;
  } rows[] = {{"cpio digits", "070707 x@y.com and more text"},
              {"new cpio digits", "070701 x@y.com"},
              {"a zero block", std::string(512, '\0') + " x@y.com "},
              {"two zero blocks", std::string(1024, '\0') + " x@y.com "}};
  for (const auto& [name, text] : rows) {
    SCOPED_TRACE(name);
    const std::string plain = dir / "plain.txt";
    const std::string gz = dir / "text.gz";
    WriteFile(plain, text);
    WriteArchive(gz, ARCHIVE_FORMAT_RAW, {ARCHIVE_FILTER_GZIP}, {{"data", text}});
    std::vector<Seen> seen;
    EXPECT_FALSE(ForEachMember(plain, Collect(seen)));  // left to the plain scan
    EXPECT_TRUE(ForEachMember(gz, Collect(seen)));
    EXPECT_THAT(seen, ElementsAre(Seen{gz, text}));
    for (const std::string& bytes : {text, ReadFile(gz)}) {
      seen.clear();
      const int fd = testing::PipeHolding(bytes);
      ForEachMemberOfDescriptor(fd, "(standard input)", Collect(seen));
      close(fd);
      EXPECT_THAT(seen, ElementsAre(Seen{"(standard input)", text}));
    }
  }
  // Longer than what is kept of a pipe before libarchive decides; a regular file as standard
  // input is read again from where it began.
  const std::string longText = "070707123456 x@y.com " + std::string(6 << 20, 'w');
  const std::string file = dir / "long.txt";
  WriteFile(file, "skipped" + longText);
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_EQ(lseek(fd, 7, SEEK_SET), 7);
  std::vector<Seen> seen;
  ForEachMemberOfDescriptor(fd, "(standard input)", Collect(seen));
  close(fd);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].content == longText) << seen[0].content.substr(0, 80);
}

TEST(ForEachMember, NamesTheDamagedMemberAndKeepsTheOnesBefore) {
  TempDir dir;
  const std::string big = MailText(5000);

  // A gzip stream damaged in its first block (right after the 10-byte header, an invalid block
  // type) is refused before any member, naming the file; one cut short gives what could be read
  // of it, as zcat does, and the damage is thrown once it was read.
  const std::string gz = dir / "mail.txt.gz";
  WriteArchive(gz, ARCHIVE_FORMAT_RAW, {ARCHIVE_FILTER_GZIP}, {{"data", big}});
  const std::string good = ReadFile(gz);
  std::string bytes = good;
  bytes.replace(10, 4, "\xFF\xFF\xFF\xFF");
  WriteFile(gz, bytes);
  std::vector<Seen> seen;
  try {
    ForEachMember(gz, Collect(seen));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr(gz + ": cannot be decompressed: "));
  }
  EXPECT_THAT(seen, ElementsAre());
  const std::string huge = MailText(20000);
  for (const int filter : {ARCHIVE_FILTER_GZIP, ARCHIVE_FILTER_BZIP2, ARCHIVE_FILTER_XZ,
                           ARCHIVE_FILTER_ZSTD, ARCHIVE_FILTER_LZ4}) {
    SCOPED_TRACE(filter);
    // Less than the megabyte a read asks libarchive for, in several blocks; cut in the last.
    const std::string cut = dir / "cut";
    WriteArchive(cut, ARCHIVE_FORMAT_RAW, {filter}, {{"data", huge}});
    const std::string whole = ReadFile(cut);
    WriteFile(cut, whole.substr(0, whole.size() * 19 / 20));
    seen.clear();
    try {
      ForEachMember(cut, Collect(seen));
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), StartsWith(cut + ": cannot be decompressed"));
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, cut);
    EXPECT_GT(seen[0].content.size(), huge.size() * 3 / 4);
    EXPECT_TRUE(huge.starts_with(seen[0].content));
  }

  // A zip cut short in its second member's data.
  const std::string zip = dir / "box.zip";
  WriteArchive(zip, ARCHIVE_FORMAT_ZIP, {},
               {{"first.eml", "first a@x.com "}, {"second.eml", big}, {"third.eml", "x"}});
  bytes = ReadFile(zip);
  WriteFile(zip, bytes.substr(0, bytes.size() / 2));
  seen.clear();
  EXPECT_TRUE(ForEachMember(zip, Collect(seen)));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (Seen{zip + ":first.eml", "first a@x.com "}));
  EXPECT_EQ(seen[1].name, zip + ":second.eml");
  EXPECT_THAT(seen[1].content, HasSubstr("error: " + zip + ":second.eml: damaged archive: "));

  // An error that the visitor lets pass ends the walk there.
  EXPECT_THROW(ForEachMember(zip, [](const std::string&, ByteSource& source) { Drain(source); }),
               Error);
}

// The bytes of a compressed stream (with ARCHIVE_FORMAT_RAW) or an archive, for a member.
std::string ArchiveBytes(const TempDir& dir, int format, const std::vector<int>& filters,
                         const std::vector<Member>& members) {
  const std::string file = dir / "made";
  WriteArchive(file, format, filters, members);
  return ReadFile(file);
}

// Calls `read` with the reading end of a pipe that is given `bytes` by another thread.
void ThroughPipe(const std::string& bytes, const std::function<void(int fd)>& read) {
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(pipes[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    close(pipes[1]);
  });
  read(pipes[0]);
  close(pipes[0]);
  writer.join();
}

TEST(ForEachMember, OpensMembersThatAreCompressedFilesOrArchives) {
  TempDir dir;
  const std::string text = MailText(3000);
  const std::string gz =
      ArchiveBytes(dir, ARCHIVE_FORMAT_RAW, {ARCHIVE_FILTER_GZIP}, {{"d", text}});
  const std::string zip = ArchiveBytes(dir, ARCHIVE_FORMAT_ZIP, {}, {{"c.eml", "c@x.com "}});
  const std::string tgz = ArchiveBytes(dir, ARCHIVE_FORMAT_TAR_USTAR, {ARCHIVE_FILTER_GZIP},
                                       {{"t.eml", "t@x.com "}, {"in.zip", zip}});
  // Text that begins with a block of zeros, which libarchive alone takes for an empty tar.
  const std::string zeros = std::string(1024, '\0') + " z@x.com";
  const std::string sevenZip = ArchiveBytes(dir, ARCHIVE_FORMAT_7ZIP, {}, {{"s.eml", "s@x.com"}});
  const std::string gzZeros =
      ArchiveBytes(dir, ARCHIVE_FORMAT_RAW, {ARCHIVE_FILTER_XZ}, {{"d", zeros}});
  struct Row {
    const char* name;
    int format;
    std::vector<int> filters;
    std::vector<Member> members;
    std::vector<Seen> seen;  // names after the archive's own name and ':'
  };
  const Row rows[] = {
      {"a gzip in a tar",
       ARCHIVE_FORMAT_TAR_USTAR,
       {},
       {{"logs/a.gz", gz}, {"b.txt", "b@x.com"}},
       {{"logs/a.gz", text}, {"b.txt", "b@x.com"}}},
      {"a zip in a zip", ARCHIVE_FORMAT_ZIP, {}, {{"in.zip", zip}}, {{"in.zip:c.eml", "c@x.com "}}},
      {"a zip in a .tar.gz in a cpio",
       ARCHIVE_FORMAT_CPIO_POSIX,
       {},
       {{"x.tgz", tgz}},
       {{"x.tgz:t.eml", "t@x.com "}, {"x.tgz:in.zip:c.eml", "c@x.com "}}},
      {"a compressed text of zeros in a tar.bz2",
       ARCHIVE_FORMAT_TAR_USTAR,
       {ARCHIVE_FILTER_BZIP2},
       {{"z.xz", gzZeros}},
       {{"z.xz", zeros}}},
      // libarchive reads 7z only where it can seek: in memory.
      {"a 7z in a zip",
       ARCHIVE_FORMAT_ZIP,
       {},
       {{"in.7z", sevenZip}, {"b.txt", "b@x.com"}},
       {{"in.7z:s.eml", "s@x.com"}, {"b.txt", "b@x.com"}}},
      {"a 7z in a .tar.gz in a 7z",
       ARCHIVE_FORMAT_7ZIP,
       {},
       {{"x.tgz", ArchiveBytes(dir, ARCHIVE_FORMAT_TAR_USTAR, {ARCHIVE_FILTER_GZIP},
                               {{"in.7z", sevenZip}})}},
       {{"x.tgz:in.7z:s.eml", "s@x.com"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = dir / "outer";
    WriteArchive(file, row.format, row.filters, row.members);
    std::vector<Seen> expected;
    for (Seen s : row.seen) {
      if (s.content.rfind("error: OUTER", 0) == 0) s.content.replace(7, 5, file);
      expected.push_back({file + ":" + s.name, s.content});
    }
    std::vector<Seen> seen;
    EXPECT_TRUE(ForEachMember(file, Collect(seen)));
    EXPECT_THAT(seen, ElementsAreArray(expected));
    // The same through a pipe, which cannot be read twice.
    seen.clear();
    ThroughPipe(ReadFile(file),
                [&](int fd) { ForEachMemberOfDescriptor(fd, file, Collect(seen)); });
    EXPECT_THAT(seen, ElementsAreArray(expected));
  }
}

// Each compression and each archive is a layer; past the depth, or past the bound on what the
// members inside members give, the member is an error that names it and the others still count.
TEST(ForEachMember, BoundsTheDepthAndTheSizeOfWhatMembersHold) {
  TempDir dir;
  const std::string text = "deep a@x.com ";
  std::vector<std::string> gzipped{text};  // gzipped[n]: the text gzipped n times
  for (int n = 1; n <= 8; ++n) {
    gzipped.push_back(
        ArchiveBytes(dir, ARCHIVE_FORMAT_RAW, {ARCHIVE_FILTER_GZIP}, {{"d", gzipped.back()}}));
  }
  const std::string file = dir / "in";
  WriteFile(file, gzipped[8]);
  std::vector<Seen> seen;
  EXPECT_TRUE(ForEachMember(file, Collect(seen)));
  EXPECT_THAT(seen, ElementsAre(Seen{file, text}));
  WriteFile(file,
            ArchiveBytes(dir, ARCHIVE_FORMAT_RAW, {ARCHIVE_FILTER_GZIP}, {{"d", gzipped[8]}}));
  seen.clear();
  EXPECT_TRUE(ForEachMember(file, Collect(seen)));
  EXPECT_THAT(seen, ElementsAre(Seen{
                        file, "error: " + file +
                                  ": not read: compressed or archived more than 8 times over"}));

  // In a tar, a gzip seven times over is eight layers, eight times over nine.
  WriteArchive(file, ARCHIVE_FORMAT_TAR_USTAR, {},
               {{"7.gz", gzipped[7]}, {"8.gz", gzipped[8]}, {"b.txt", "b@x.com"}});
  seen.clear();
  EXPECT_TRUE(ForEachMember(file, Collect(seen)));
  EXPECT_THAT(seen, ElementsAre(Seen{file + ":7.gz", text},
                                Seen{file + ":8.gz", "error: " + file +
                                                         ":8.gz: not read: compressed or archived "
                                                         "more than 8 times over"},
                                Seen{file + ":b.txt", "b@x.com"}));

  // 200 KB of one letter from a gzip member of a few hundred bytes, with a bound of 10 times the
  // outer file and at least 64 KB: the member is refused, and the members inside members after
  // it too, since the bound is on all of them together; the plain member still counts.
  const std::string zeros = ArchiveBytes(dir, ARCHIVE_FORMAT_RAW, {ARCHIVE_FILTER_GZIP},
                                         {{"d", std::string(200000, 'x')}});
  WriteArchive(file, ARCHIVE_FORMAT_ZIP, {},
               {{"small.gz", gzipped[1]},
                {"bomb.gz", zeros},
                {"b.txt", "b@x.com"},
                {"after.gz", gzipped[1]}});
  ASSERT_LT(ReadFile(file).size() * 10, std::size_t{200000});
  seen.clear();
  EXPECT_TRUE(ForEachMember(file, Collect(seen), MemberOptions{8, 10, 64 << 10}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (Seen{file + ":small.gz", text}));
  EXPECT_THAT(seen[1].content, HasSubstr("error: " + file +
                                         ":bomb.gz: not read: the members inside "
                                         "members decompress to more than 10 times"));
  EXPECT_EQ(seen[2], (Seen{file + ":b.txt", "b@x.com"}));
  EXPECT_THAT(seen[3].content, HasSubstr("error: " + file + ":after.gz: not read: "));
  // With the default bounds the same file is read whole.
  seen.clear();
  EXPECT_TRUE(ForEachMember(file, Collect(seen)));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1], (Seen{file + ":bomb.gz", std::string(200000, 'x')}));

  // A 7z member is opened in memory, up to a bound of its own.
  std::string noise((1 << 20) + (1 << 16), ' ');
  std::uint32_t state = 1;
  for (char& c : noise) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
  WriteArchive(file, ARCHIVE_FORMAT_TAR_USTAR, {},
               {{"big.7z", ArchiveBytes(dir, ARCHIVE_FORMAT_7ZIP, {}, {{"n", noise}})},
                {"b.txt", "b@x.com"}});
  seen.clear();
  MemberOptions small;
  small.inMemory = 1 << 20;
  EXPECT_TRUE(ForEachMember(file, Collect(seen), small));
  EXPECT_THAT(seen, ElementsAre(Seen{file + ":big.7z",
                                     "error: " + file +
                                         ":big.7z: not read: a 7z archive read through a pipe or "
                                         "inside another archive is opened in memory, up to 1 MiB"},
                                Seen{file + ":b.txt", "b@x.com"}));
}

// A gzip file, a gzip read from a pipe and a gzip member of an archive are each checked as
// gzip -t checks them; bytes after the gzip data are read past with gzip's warning.
TEST(ForEachMember, ChecksGzipDataWhereverItIsRead) {
  TempDir dir;
  const std::string text = MailText(3000);
  const std::string gz =
      ArchiveBytes(dir, ARCHIVE_FORMAT_RAW, {ARCHIVE_FILTER_GZIP}, {{"d", text}});
  std::string badCrc = gz;
  badCrc[badCrc.size() - 8] = static_cast<char>(badCrc[badCrc.size() - 8] ^ 1);
  struct Row {
    const char* name;
    std::string bytes;
    std::string content;  // as Seen gives it
    std::string damage;   // after "NAME: ", or none: thrown once the content was read, and a
                          // member's error inside an archive
    std::string warning;  // after "NAME: ", or none
  };
  const Row rows[] = {
      {"whole", gz, text, "", ""},
      {"two members", gz + gz, text + text, "", ""},
      {"trailing garbage", gz + "junk\n", text, "", "decompression OK, trailing garbage ignored"},
      {"trailing zeros", gz + std::string(600, '\0'), text, "",
       "decompression OK, trailing zero bytes ignored"},
      {"a wrong CRC", badCrc, text, "cannot be decompressed: incorrect data check", ""},
      {"cut in its trailer", gz.substr(0, gz.size() - 3), text,
       "cannot be decompressed: unexpected end of file", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = dir / "in.gz";
    const std::string tar = dir / "in.tar";
    WriteFile(file, row.bytes);
    WriteArchive(tar, ARCHIVE_FORMAT_TAR_USTAR, {}, {{"m.gz", row.bytes}, {"b.txt", "b@x.com"}});
    const auto expect = [&](const std::string& name,
                            const std::function<void(MemberOptions&, std::vector<Seen>&)>& read) {
      SCOPED_TRACE(name);
      std::vector<Seen> seen;
      std::vector<std::string> warnings;
      MemberOptions options;
      options.warn = [&](const std::string& w) { warnings.push_back(w); };
      const bool member = name.find(':') != std::string::npos;
      try {
        read(options, seen);
        EXPECT_TRUE(member || row.damage.empty()) << "no error";
      } catch (const Error& e) {
        EXPECT_FALSE(member || row.damage.empty()) << e.what();
        EXPECT_EQ(e.what(), name + ": " + row.damage);
      }
      // What could be read counts; inside an archive the member is then named with its damage.
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen[0], (Seen{name, row.content}));
      if (member && !row.damage.empty()) {
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[1], (Seen{name, "error: " + name + ": " + row.damage}));
      }
      if (row.warning.empty()) {
        EXPECT_THAT(warnings, ElementsAre());
      } else {
        EXPECT_THAT(warnings, ElementsAre(name + ": " + row.warning));
      }
    };
    expect(file, [&](MemberOptions& o, std::vector<Seen>& seen) {
      EXPECT_TRUE(ForEachMember(file, Collect(seen), o));
    });
    expect("pipe", [&](MemberOptions& o, std::vector<Seen>& seen) {
      std::exception_ptr error;  // thrown once the pipe's writer is done
      ThroughPipe(row.bytes, [&](int fd) {
        try {
          ForEachMemberOfDescriptor(fd, "pipe", Collect(seen), o);
        } catch (const Error&) {
          error = std::current_exception();
        }
      });
      if (error) std::rethrow_exception(error);
    });
    expect(tar + ":m.gz", [&](MemberOptions& o, std::vector<Seen>& seen) {
      EXPECT_TRUE(ForEachMember(tar, Collect(seen), o));
      EXPECT_EQ(seen.back(), (Seen{tar + ":b.txt", "b@x.com"}));
    });
  }
}

TEST(ForEachMember, ScansAHugelyExpandingMemberInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  if (!testing::AddressSpaceLimitsHold()) GTEST_SKIP() << testing::kNoAddressSpaceLimits;
  // 256 MiB of text squeezed into a few hundred KiB, scanned with 96 MiB of address space more
  // than the test process holds (thread stacks and decoder buffers included).
  TempDir dir;
  const std::string bomb = dir / "bomb.zst";
  {
    archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_zstd(a);
    ASSERT_EQ(archive_write_open_filename(a, bomb.c_str()), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "data");
    archive_entry_set_filetype(entry, AE_IFREG);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    const std::string block = std::string((std::size_t{1} << 20) - 9, 'x') + " a@b.com ";
    for (int i = 0; i < 256; ++i) archive_write_data(a, block.data(), block.size());
    archive_entry_free(entry);
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
  }
  const auto seen = InChild(
      [&] {
        testing::LimitAddressSpaceToCurrentPlus(std::size_t{96} << 20);
        InputsJob job;
        job.decompress = true;
        const ScanReport report = ScanInputs({bomb}, job);
        return report.parts.size() == 1 && report.parts[0].error ? Message(report.parts[0].error)
                                                                 : std::to_string(report.total);
      },
      false);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "256");
}

// ---- Scanning ----

class ScanAll : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; ++i) {
      // Each file its own text: an item cut across the end of one file and the start of the
      // next must not appear.
      members.push_back({"f" + std::to_string(i) + ".txt",
                         "x a" + std::to_string(i) + "@x.com, b" + std::to_string(i % 3) +
                             "@y.org and then, far away from it, c@split"});
      members.back().content += i % 2 ? "" : ".com";
    }
    members.push_back({"big.txt", MailText(20000)});
    for (const Member& m : members) {
      plain.push_back(dir / m.name);
      WriteFile(plain.back(), m.content);
    }
  }

  TempDir dir;
  InputsJob job;
  std::vector<Member> members;
  std::vector<std::string> plain;
};

TEST_F(ScanAll, AnArchiveOfFilesGivesTheListOfTheFilesGivenPlainly) {
  const ScanReport expected = ScanInputs(plain, job);
  EXPECT_EQ(expected.total, static_cast<std::int64_t>(expected.list.size()));
  EXPECT_EQ(expected.total, 6 * 2 + 3 + 20000);

  const std::string zip = dir / "all.zip";
  const std::string tgz = dir / "all.tar.gz";
  WriteArchive(zip, ARCHIVE_FORMAT_ZIP, {}, members);
  WriteArchive(tgz, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, {ARCHIVE_FILTER_GZIP}, members);
  job.decompress = true;
  for (const auto& [name, inputs] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"zip", {zip}}, {"tar.gz", {tgz}}, {"plain files with -z", plain}}) {
    for (const unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(name + " on " + std::to_string(threads) + " threads");
      job.threads = threads;
      const ScanReport report = ScanInputs(inputs, job);
      EXPECT_EQ(Items(report.list), Items(expected.list));
      EXPECT_EQ(report.total, expected.total);
      ASSERT_EQ(report.parts.size(), members.size());
      EXPECT_EQ(report.parts[0].name, inputs.size() == 1 ? inputs[0] + ":f0.txt" : plain[0]);
    }
  }
}

// A file cut short while it is read is read as far as it goes, with a warning that names it.
TEST_F(ScanAll, WarnsOfAFileThatShrankWhileItWasRead) {
  const std::string name = dir / "shrinking.txt";
  WriteFile(name, MailText(200000));
  ScanControl control;
  bool cut = false;
  job.threads = 1;
  job.control = &control;
  job.onProgress = [&](const ScanControl&) {
    if (!cut) {
      cut = true;
      ASSERT_EQ(truncate(name.c_str(), 1 << 20), 0);
    }
  };
  const ScanReport report = ScanInputs({name, plain[0]}, job);
  ASSERT_TRUE(cut);
  ASSERT_EQ(report.parts.size(), 2u);
  EXPECT_FALSE(report.parts[0].error);
  EXPECT_GT(report.parts[0].items, 0);
  EXPECT_THAT(report.parts[0].warnings, ElementsAre(name + ": file changed while it was read"));
  EXPECT_THAT(report.parts[1].warnings, ElementsAre());
}

// A large file is read in stretches on several threads; a file cut short meanwhile says so
// under either rule set, as the one-thread read does.
TEST(Stretches, EitherRuleSetSaysThatTheFileShrank) {
  TempDir dir;
  const std::string name = dir / "shrinking.txt";
  std::string text = "Users\n";
  while (text.size() < (std::size_t{3} << 20)) {
    text += " user" + std::to_string(text.size()) + "@example.com\n";
  }
  for (const bool addresses : {false, true}) {
    SCOPED_TRACE(addresses ? "addresses" : "delimited strings");
    WriteFile(name, text);
    ScanControl control;
    StreamOptions options;
    options.control = &control;
    options.threads = 4;
    options.pieceSize = std::size_t{64} << 10;
    bool cut = false;
    options.onProgress = [&](const ScanControl&) {
      if (!cut) {
        cut = true;
        ASSERT_EQ(truncate(name.c_str(), 1 << 20), 0);
      }
    };
    ResultList list;
    const ScanOutcome outcome =
        ScanFile(name, addresses ? addresses::AddressRules() : ScanRules(), list, options);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(outcome.shrank);
    EXPECT_GT(outcome.count, 0);
  }
}

TEST_F(ScanAll, KeepsEachPartsCountAndErrorInInputOrder) {
  const std::string zip = dir / "box.zip";
  WriteArchive(zip, ARCHIVE_FORMAT_ZIP, {}, {members[0], members[6], members[1]});
  std::string bytes = ReadFile(zip);
  WriteFile(zip, bytes.substr(0, bytes.size() / 2));  // cut inside big.txt
  const std::string gz = dir / "one.gz";
  WriteArchive(gz, ARCHIVE_FORMAT_RAW, {ARCHIVE_FILTER_GZIP}, {{"data", members[2].content}});

  job.decompress = true;
  job.distinctPerPart = true;
  job.threads = 2;
  const ScanReport report =
      ScanInputs({plain[3], zip, dir / "missing.txt", gz, dir / "f4.txt"}, job);
  struct Expected {
    std::string name;
    std::int64_t items;
    std::size_t distinct;
    std::string error;
  };
  const std::vector<Expected> expected = {
      {plain[3], 2, 2, ""},
      {zip + ":f0.txt", 3, 3, ""},
      {zip + ":big.txt", 0, 0, zip + ":big.txt: damaged archive: "},
      {dir / "missing.txt", 0, 0, dir / "missing.txt" + ": File not found."},
      {gz, 3, 3, ""},
      {plain[4], 3, 3, ""},
  };
  ASSERT_EQ(report.parts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    const PartResult& part = report.parts[i];
    EXPECT_EQ(part.name, expected[i].name);
    EXPECT_EQ(part.items, expected[i].items);
    EXPECT_EQ(part.distinct, expected[i].distinct);
    if (expected[i].error.empty()) {
      EXPECT_FALSE(part.error);
    } else {
      ASSERT_TRUE(part.error);
      EXPECT_THAT(Message(part.error), HasSubstr(expected[i].error));
    }
  }
  EXPECT_EQ(report.total, 2 + 3 + 3 + 3);
  EXPECT_EQ(report.list.size(), 11u);
}

// Progress of mail read as mail follows where the reader stands in the input, message by
// message, up to the input's size, however much its texts decode to: quoted-printable here
// decodes to a third of its bytes. A pipe's size is what was copied of it; a member's size is
// not known beforehand, and its bytes are counted as a plain member's are.
TEST_F(ScanAll, ProgressOfMailFollowsTheInput) {
  std::string box;
  for (int i = 0; i < 100; ++i) {  // in all less than a pipe holds
    box +=
        "From x Mon Jan  1 10:00:00 2024\nFrom: user" + std::to_string(i) +
        "@example.com\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n";
    for (int line = 0; line < 6; ++line) box += "=61=62=63=40=65=78=61=6D=70=6C=65=2E=63=6F=6D\n";
  }
  const std::string mbox = dir / "box.mbox";
  WriteFile(mbox, box);
  const std::string tgz = dir / "box.tar.gz";
  WriteArchive(tgz, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, {ARCHIVE_FILTER_GZIP}, {{"box.mbox", box}});
  ASSERT_LT(box.size(), 60000u);
  const std::uint64_t size = box.size();
  const std::uint64_t other = members[0].content.size();
  const struct {
    const char* name;
    std::vector<std::string> inputs;
    bool pipe;  // "-" is a pipe holding the mailbox, else the file itself
    bool decompress;
    std::uint64_t total;  // the sizes known
    std::uint64_t consumed;
  } rows[] = {
      {"a file", {mbox}, false, false, size, size},
      {"a pipe", {"-"}, true, false, size, size},
      {"standard input that is the file", {"-"}, false, false, size, size},
      {"several inputs", {mbox, plain[0], mbox}, false, false, 2 * size + other, 2 * size + other},
      {"a member", {tgz}, false, true, 0, size},
  };
  for (const bool addresses : {true, false}) {
    job.rules = addresses ? addresses::AddressRules() : ScanRules();
    job.readers = {&MailReader()};
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (addresses ? " with the address rules" : ""));
      const int fd = row.pipe ? testing::PipeHolding(box) : open(mbox.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ScanControl control;
      std::vector<std::uint64_t> seen;
      job.inputFd = fd;
      job.threads = 1;
      job.decompress = row.decompress;
      job.control = &control;
      job.onProgress = [&](const ScanControl& c) {
        EXPECT_LE(c.Consumed(), row.consumed);
        EXPECT_GE(c.Consumed(), seen.empty() ? 0 : seen.back());
        seen.push_back(c.Consumed());
      };
      const ScanReport report = ScanInputs(row.inputs, job);
      close(fd);
      EXPECT_FALSE(report.stopped);
      for (const PartResult& part : report.parts) EXPECT_FALSE(part.error) << part.name;
      EXPECT_EQ(control.Total(), row.total);
      EXPECT_EQ(control.Consumed(), row.consumed);
      EXPECT_GT(seen.size(), 50u);  // message by message, not all at the end
    }
  }
}

// ---- The options of quav-scan ----

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunWith(const std::vector<std::string>& args, const RunOptions& options = {}) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = Run(args, out, err, options);
  return {status, out.str(), err.str()};
}

class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "mail/old");
    WriteFile(dir / "mail/1.eml", "Da: Mario <mario@example.org>\r\nA: info@example.com\r\n");
    WriteFile(dir / "mail/old/2.eml",
              "cc info@example.com and b@x.net and, far from it now, \"q,\"@z.com\n");
    WriteFile(dir / "mail/notes.txt", "ask =1+1@x.com about it\n");
    WriteArchive(zip, ARCHIVE_FORMAT_ZIP, {},
                 {{"1.eml", ReadFile(dir / "mail/1.eml")},
                  {"old/2.eml", ReadFile(dir / "mail/old/2.eml")},
                  {"notes.txt", ReadFile(dir / "mail/notes.txt")}});
    // A link out of the folder, followed only with -L.
    std::filesystem::create_directories(dir / "elsewhere");
    WriteFile(dir / "elsewhere/far.eml", "see far@away.it\n");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "mail/far");
  }
  TempDir dir;
  const std::string mail = dir / "mail";
  const std::string zip = dir / "box.zip";
};

TEST_F(Options, EachOptionGivesItsList) {
  const std::string all =
      "\"q,\"@z.com\n<mario@example.org\n=1+1@x.com\nb@x.net\n"
      "info@example.com\ninfo@example.com\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Row rows[] = {
      {"-r", {"-q", "-r", mail}, 0, all},
      {"--include",
       {"-q", "-r", "--include=*.eml", mail},
       0,
       "\"q,\"@z.com\n<mario@example.org\nb@x.net\ninfo@example.com\ninfo@example.com\n"},
      {"--include twice and --exclude",
       {"-q", "-r", "--include", "*.txt", "--include=1.*", "--exclude=n*", mail},
       0,
       "<mario@example.org\ninfo@example.com\n"},
      {"-z", {"-q", "-z", zip}, 0, all},
      {"-z on plain files", {"-q", "-z", "-r", mail}, 0, all},
      {"-L",
       {"-q", "-r", "-L", "--include=*.eml", mail},
       0,
       "\"q,\"@z.com\n<mario@example.org\nb@x.net\nfar@away.it\ninfo@example.com\n"
       "info@example.com\n"},
      {"--counts",
       {"-q", "-r", "--counts", mail},
       0,
       "1\t\"q,\"@z.com\n1\t<mario@example.org\n1\t=1+1@x.com\n1\tb@x.net\n2\tinfo@example.com\n"},
      {"--csv",
       {"-q", "-z", "--csv", zip},
       0,
       "item,count\n\"\"\"q,\"\"@z.com\",1\n<mario@example.org,1\n\"'=1+1@x.com\",1\nb@x.net,1\n"
       "info@example.com,2\n"},
      {"--json with -u",
       {"-q", "-u", "--json", dir / "mail/old/2.eml"},
       0,
       "{\"item\": \"\\\"q,\\\"@z.com\", \"count\": 1}\n{\"item\": \"b@x.net\", \"count\": 1}\n"
       "{\"item\": \"info@example.com\", \"count\": 1}\n"},
      {"--counts of nothing", {"-q", "--counts", dir / "mail/old"}, 2, ""},
      {"--csv of nothing", {"-q", "-r", "--csv", "--include=none", mail}, 1, "item,count\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = RunWith(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, row.out);
  }
}

TEST_F(Options, DecompressesStandardInput) {
  const std::string gz = dir / "notes.gz";
  WriteArchive(gz, ARCHIVE_FORMAT_RAW, {ARCHIVE_FILTER_GZIP},
               {{"data", ReadFile(dir / "mail/notes.txt")}});
  for (const std::string& file : {gz, zip}) {
    SCOPED_TRACE(file);
    RunOptions options;
    options.inputFd = testing::PipeHolding(ReadFile(file));
    const Outcome r = RunWith({"-q", "-z", "--counts", "-"}, options);
    close(options.inputFd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, file == gz ? "1\t=1+1@x.com\n"
                                : "1\t\"q,\"@z.com\n1\t<mario@example.org\n1\t=1+1@x.com\n"
                                  "1\tb@x.net\n2\tinfo@example.com\n");
  }
}

// libarchive inflates damaged gzip data without a word when it still decodes; the CRC-32 and the
// length at its end tell, as gzip -t does, for a compressed text and for a tar inside gzip data,
// named, as standard input from a file, or through a pipe.
TEST_F(Options, RefusesGzipDataThatFailsItsCheck) {
  const std::string gz = dir / "mail.gz";
  const std::string tgz = dir / "mail.tar.gz";
  WriteArchive(gz, ARCHIVE_FORMAT_RAW, {ARCHIVE_FILTER_GZIP}, {{"data", MailText(2000)}});
  WriteArchive(tgz, ARCHIVE_FORMAT_TAR_USTAR, {ARCHIVE_FILTER_GZIP},
               {{"a.eml", MailText(1000)}, {"b.eml", MailText(1500)}});
  const auto flipped = [](std::string bytes, std::size_t at, char bits) {
    bytes[at] = static_cast<char>(bytes[at] ^ bits);
    return bytes;
  };
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> make;
    std::string damage;  // empty when whole
    int copies = 1;      // of the text, when whole
    std::string warning{};
  } rows[] = {
      {"whole", [](const std::string& b) { return b; }, ""},
      {"a wrong CRC", [&](const std::string& b) { return flipped(b, b.size() - 8, 1); },
       "incorrect data check"},
      {"a wrong length", [&](const std::string& b) { return flipped(b, b.size() - 1, 1); },
       "incorrect length check"},
      {"a byte flipped in the data",
       [&](const std::string& b) { return flipped(b, b.size() / 2, 0x10); },
       "incorrect data check"},
      {"cut in its trailer", [](const std::string& b) { return b.substr(0, b.size() - 3); },
       "unexpected end of file"},
      {"two members, each whole", [](const std::string& b) { return b + b; }, "", 2},
      {"trailing garbage", [](const std::string& b) { return b + "x\n"; }, "", 1,
       "decompression OK, trailing garbage ignored"},
  };
  const std::string file = dir / "test.gz";
  for (const std::string& kind : {gz, tgz}) {
    const std::string whole = ReadFile(kind);
    const std::string items = RunWith({"-q", "-c", "-z", kind}).out;
    ASSERT_NE(items, "0\n");
    for (const auto& row : rows) {
      SCOPED_TRACE(kind + ", " + row.name);
      const std::string bytes = row.make(whole);
      WriteFile(file, bytes);
      const int redirected = open(file.c_str(), O_RDONLY);
      RunOptions fromFile;
      fromFile.inputFd = redirected;
      RunOptions fromPipe;
      fromPipe.inputFd = testing::PipeHolding(bytes);
      for (const auto& [name, args, options] :
           {std::tuple{file, std::vector<std::string>{"-q", "-c", "-z", file}, RunOptions{}},
            std::tuple{std::string("(standard input)"),
                       std::vector<std::string>{"-q", "-c", "-z", "-"}, fromFile},
            std::tuple{std::string("(standard input)"),
                       std::vector<std::string>{"-q", "-c", "-z", "-"}, fromPipe}}) {
        SCOPED_TRACE(name + (options.inputFd == fromPipe.inputFd ? " through a pipe" : ""));
        const Outcome r = RunWith(args, options);
        if (row.damage.empty()) {
          EXPECT_EQ(r.status, 0);
          // A tar ends at its end marker, as tar reads it: a second one after it is not read.
          const int copies = kind == gz ? row.copies : 1;
          EXPECT_EQ(r.out, std::to_string(copies * std::stoi(items)) + "\n");
          EXPECT_EQ(r.err, row.warning.empty()
                               ? ""
                               : "quav-scan: warning: " + name + ": " + row.warning + "\n");
        } else {
          // What could be decompressed counts, as zcat gives it, and the run fails all the
          // same: a check at the end finds the whole text read, a byte flipped in the middle
          // ends it there. The end of the gzip data around a tar comes after its last member:
          // their items stand, as tar -x keeps the files it wrote.
          EXPECT_EQ(r.status, 2);
          if (kind == gz && row.name == std::string_view("a byte flipped in the data")) {
            EXPECT_GT(std::stoi(r.out), 0);
            EXPECT_LT(std::stoi(r.out), std::stoi(items));
          } else {
            EXPECT_EQ(r.out, items);
          }
          EXPECT_EQ(r.err,
                    "quav-scan: " + name + ": cannot be decompressed: " + row.damage + ".\n");
        }
      }
      close(redirected);
      close(fromPipe.inputFd);
    }
  }
}

TEST_F(Options, ReportsWhatItCouldNotRead) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {"a folder without -r",
       {mail},
       "quav-scan: " + mail + ": Is a directory; -r reads the files under a folder\n"},
      {"formats together",
       {"--csv", "--json", mail},
       "quav-scan: --counts, --csv, --json and --count exclude one another\n"
       "Try 'quav-scan --help' for more information.\n"},
      {"a format and -c",
       {"-c", "--counts", mail},
       "quav-scan: --counts, --csv, --json and --count exclude one another\n"
       "Try 'quav-scan --help' for more information.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome r = RunWith(row.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(row.err));
  }
}

// Standard input that cannot be read is said to be so in the system's words, -z or not: it is
// not a damaged archive.
TEST_F(Options, SaysWhyStandardInputCannotBeRead) {
  const int folder = open(mail.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  for (const auto& [name, fd, reason] : {std::tuple{"a folder", folder, "Is a directory"},
                                         std::tuple{"closed", -1, "Bad file descriptor"}}) {
    for (const bool decompress : {false, true}) {
      SCOPED_TRACE(std::string(name) + (decompress ? " with -z" : ""));
      RunOptions options;
      options.inputFd = fd;
      const Outcome r = RunWith(decompress ? std::vector<std::string>{"-q", "-z", "-"}
                                           : std::vector<std::string>{"-q", "-"},
                                options);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "quav-scan: (standard input): " + std::string(reason) + "\n");
    }
  }
  close(folder);
}

TEST_F(Options, ADamagedArchiveKeepsTheMembersBeforeTheDamage) {
  const std::string big = MailText(20000);
  WriteArchive(
      zip, ARCHIVE_FORMAT_ZIP, {},
      {{"1.eml", ReadFile(dir / "mail/1.eml")}, {"big.txt", big}, {"last.txt", "x@y.com"}});
  const std::string bytes = ReadFile(zip);
  WriteFile(zip, bytes.substr(0, bytes.size() / 2));
  const Outcome r = RunWith({"-z", "--files-with-counts", zip, dir / "mail/old/2.eml"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "\"q,\"@z.com\n<mario@example.org\nb@x.net\ninfo@example.com\ninfo@example.com\n");
  EXPECT_THAT(r.err, ::testing::StartsWith("quav-scan: " + zip + ":big.txt: damaged archive: "));
  EXPECT_THAT(r.err, ::testing::EndsWith("\n" + zip + ":1.eml\t2\t2\n" + dir / "mail/old/2.eml" +
                                         "\t3\t3\n"));
}

TEST_F(Options, ReportsEachFilesCountsAfterTheList) {
  const Outcome r = RunWith({"-r", "--files-with-counts", "-c", mail});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "6\n");
  EXPECT_EQ(r.err,
            mail + "/1.eml\t2\t2\n" + mail + "/notes.txt\t1\t1\n" + mail + "/old/2.eml\t3\t3\n");
  EXPECT_EQ(RunWith({"-q", "-r", "--files-with-counts", "-c", mail}).err, "");
}

TEST_F(Options, WritesTheFormatsToTheOutputFileWithLfEnds) {
  const std::string result = dir / "list.csv";
  Outcome r = RunWith({"-q", "-r", "--csv", "-o", result, mail});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(result), RunWith({"-q", "-r", "--csv", mail}).out);

  // Without a format, the result file as always.
  r = RunWith({"-q", "-o", result, dir / "mail/1.eml"});
  EXPECT_EQ(ReadFile(result), "<mario@example.org\r\ninfo@example.com\r\n");

  // A file that cannot be made: the old one stays, nothing else is written.
  r = RunWith({"-q", "--json", "-o", dir / "no/such/folder/list.json", mail + "/1.eml"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr(": cannot create: No such file or directory"));
}

TEST_F(Options, AnUnreadableFileIsReportedAndTheRestCountsWithStatus2) {
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  for (const char* folder : {"mail", "mail/old"}) ASSERT_EQ(chmod((dir / folder).c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "mail/old/2.eml").c_str(), 0), 0);
  std::filesystem::create_directories(dir / "mail/locked");
  ASSERT_EQ(chmod((dir / "mail/locked").c_str(), 0), 0);
  const auto seen = InChild(
      [&] {
        const Outcome r = RunWith({"-r", mail});
        return std::to_string(r.status) + "\n" + r.out + r.err;
      },
      true);
  ASSERT_EQ(chmod((dir / "mail/locked").c_str(), 0755), 0);
  if (!seen) GTEST_SKIP() << "cannot run as an ordinary user here";
  EXPECT_EQ(*seen,
            "2\n<mario@example.org\n=1+1@x.com\ninfo@example.com\n"
            "quav-scan: " +
                mail +
                "/locked: Permission denied\n"
                "quav-scan: " +
                mail + "/old/2.eml: Permission denied\n");
}

}  // namespace
}  // namespace quav::inputs
