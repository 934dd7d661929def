#include "engine/file_save.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/error.h"
#include "engine/platform/folder_flush.h"
#include "test_support.h"

namespace quav {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr uid_t kNobody = 65534;
constexpr uid_t kSelf = static_cast<uid_t>(-1);  // the user running the tests
const std::string kOld = [] {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "precious\r\n";
  return text;
}();

// Content of `bytes` bytes, in lines, so that a cut file shows.
std::string ContentOf(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i)
    text += "someone" + std::to_string(i) + "@example.com\r\n";
  return text;
}

// Hands `content` out in pieces of 4 KB, the way a long list is written.
ContentProducer Pieces(const std::string& content) {
  return [content](const ContentWriter& write) {
    for (std::size_t at = 0; at < content.size(); at += 4096) {
      if (!write(std::string_view(content).substr(at, 4096))) return false;
    }
    return true;
  };
}

// Saves and gives the error's message, or "" when the save succeeded.
std::string TrySave(const std::string& name, const std::string& content) {
  try {
    SaveFile(name, Pieces(content));
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Runs `body` in a child process and gives back the text it returned, so that the child may take
// another user, its own mounts or a size limit without touching the tests around it.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t put = write(fds[1], text.data() + at, text.size() - at);
      if (put <= 0) break;
      at += static_cast<std::size_t>(put);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return text;
}

void BecomeNobody() {
  if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
      setresuid(kNobody, kNobody, kNobody) != 0) {
    throw std::runtime_error("cannot become nobody");
  }
}

// A private mount table for this (child) process, so that what it mounts is gone with it.
bool OwnMounts() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool CanMountTmpfs() {
  if (geteuid() != 0) return false;
  TempDir dir;
  return InChild([&] {
           return OwnMounts() && mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=64k") == 0
                      ? "yes"
                      : "no";
         }) == "yes";
}

void LimitFileSize(rlim_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);  // the write past the limit then fails with EFBIG instead
  const rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
}

// Fills the file system of `folder` until not one more byte fits.
void FillUp(const std::string& folder) {
  const int fd = open((folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, "x", 1) > 0) {
  }
  close(fd);
}

// Which content `text` is, in a word that a failed check can show.
std::string Which(const std::string& text, const std::string& newContent) {
  if (text == kOld) return "old";
  if (text == newContent) return "new";
  return std::to_string(text.size()) + " other bytes";
}

// The state of the file `name` after a save, in one line that a test compares whole.
std::string Describe(const std::string& error, const std::string& name,
                     const std::string& newContent, const std::string& folder) {
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0) return "error=" + error + " no file";
  const std::string content = S_ISLNK(st.st_mode) ? "link" : Which(ReadFile(name), newContent);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "error=" + error + " content=" + content + " owner=" + std::to_string(st.st_uid) +
         " mode=" + mode + " links=" + std::to_string(st.st_nlink) +
         " files=" + Joined(FilesIn(folder));
}

std::string Expected(const std::string& error, const std::string& content, uid_t owner,
                     const char* mode, int links, const std::string& files) {
  return "error=" + error + " content=" + content + " owner=" + std::to_string(owner) +
         " mode=" + mode + " links=" + std::to_string(links) + " files=" + files;
}

TEST(SaveFile, CreatesOrReplacesTheFileTheNameLeadsTo) {
  const std::string content = "new@x.com\r\n";
  const std::string longName(255, 'n');
  const std::string nearlyLongName(247, 'm');
  const struct {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    std::string saved;    // the name given to the save
    std::string written;  // the file that must then hold the content
    const char* mode;
  } rows[] = {
      {"new name", [](const TempDir&) {}, "out.txt", "out.txt", "0644"},
      {"existing file keeps its mode",
       [](const TempDir& d) {
         WriteFile(d / "out.txt", kOld);
         chmod((d / "out.txt").c_str(), 0640);
       },
       "out.txt", "out.txt", "0640"},
      {"new name of 255 bytes", [](const TempDir&) {}, longName, longName, "0644"},
      {"existing name of 247 bytes", [&](const TempDir& d) { WriteFile(d / nearlyLongName, kOld); },
       nearlyLongName, nearlyLongName, "0644"},
      {"link to a file",
       [](const TempDir& d) {
         WriteFile(d / "real.txt", kOld);
         symlink("real.txt", (d / "link.txt").c_str());
       },
       "link.txt", "real.txt", "0644"},
      {"link to a link to a file in a subfolder",
       [](const TempDir& d) {
         std::filesystem::create_directory(d / "sub");
         WriteFile(d / "sub/real.txt", kOld);
         symlink("real.txt", (d / "sub/inner").c_str());
         symlink("sub/inner", (d / "link.txt").c_str());
       },
       "link.txt", "sub/real.txt", "0644"},
      {"dangling link creates the file it names",
       [](const TempDir& d) {
         std::filesystem::create_directory(d / "sub");
         symlink("sub/made.txt", (d / "link.txt").c_str());
       },
       "link.txt", "sub/made.txt", "0644"},
  };
  const mode_t mask = umask(022);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    row.prepare(dir);
    const auto before = FilesIn(dir.path());
    EXPECT_EQ(TrySave(dir / row.saved, content), "");
    EXPECT_EQ(ReadFile(dir / row.written), content);
    struct stat st {};
    ASSERT_EQ(stat((dir / row.written).c_str(), &st), 0);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    EXPECT_STREQ(mode, row.mode);
    // No temporary file is left, and a link stays a link.
    auto after = FilesIn(dir.path());
    if (std::find(before.begin(), before.end(), row.saved) == before.end()) {
      after.erase(std::find(after.begin(), after.end(), row.saved));
    }
    EXPECT_THAT(after, ElementsAreArray(before));
    if (row.saved != row.written) {
      EXPECT_TRUE(std::filesystem::is_symlink(dir / row.saved));
    }
  }
  umask(mask);
}

TEST(SaveFile, RefusesNamesThatCannotBeCreated) {
  const struct {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    std::string saved;
  } rows[] = {
      {"missing folder", [](const TempDir&) {}, "missing/out.txt"},
      {"a folder", [](const TempDir& d) { std::filesystem::create_directory(d / "sub"); }, "sub"},
      {"new name with a slash at the end", [](const TempDir&) {}, "out.txt/"},
      {"name longer than the system allows", [](const TempDir&) {}, std::string(256, 'n')},
      {"link loop",
       [](const TempDir& d) {
         symlink("b", (d / "a").c_str());
         symlink("a", (d / "b").c_str());
       },
       "a"},
      {"link to itself", [](const TempDir& d) { symlink("self", (d / "self").c_str()); }, "self"},
      {"dangling link into a missing folder",
       [](const TempDir& d) { symlink("missing/out.txt", (d / "link").c_str()); }, "link"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    row.prepare(dir);
    const auto before = FilesIn(dir.path());
    EXPECT_EQ(TrySave(dir / row.saved, "a@b.com\r\n"), "Cannot create file " + dir / row.saved);
    EXPECT_THAT(FilesIn(dir.path()), ElementsAreArray(before));
    for (const auto& name : before) {
      EXPECT_EQ(std::filesystem::is_symlink(dir / name), name != "sub") << name;
    }
  }
}

TEST(SaveFile, WritesStraightIntoWhatIsNotARegularFile) {
  const std::string content = ContentOf(20000);
  {
    SCOPED_TRACE("pipe named by /proc/self/fd");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    std::thread reader([&] {
      char buffer[4096];
      for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    });
    const std::string error = TrySave("/proc/self/fd/" + std::to_string(fds[1]), content);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(got == content) << got.size() << " bytes arrived of " << content.size();
  }
  {
    SCOPED_TRACE("FIFO");
    TempDir dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string got;
    std::thread reader([&] { got = ReadFile(fifo); });
    const std::string error = TrySave(fifo, content);
    // A save that never opened the FIFO would leave the reader waiting for a writer.
    if (!error.empty()) close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    reader.join();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(got == content) << got.size() << " bytes arrived of " << content.size();
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_THAT(FilesIn(dir.path()), ElementsAre("fifo"));
  }
  if (access("/dev/full", W_OK) == 0) {
    SCOPED_TRACE("full device");
    EXPECT_EQ(TrySave("/dev/full", content), "Stream write error");
  }
}

// The user is shown the table's text; the system's reason travels with it for the command line.
TEST(SaveFile, FailuresCarryTheSystemsCause) {
  TempDir dir;
  WriteFile(dir / "plain", "x");
  const struct {
    const char* name;
    std::string saved;
    ErrorKind kind;
    int cause;
  } rows[] = {
      {"missing folder", dir / "none/result.txt", ErrorKind::kCreateFile, ENOENT},
      {"a file as folder", dir / "plain/result.txt", ErrorKind::kCreateFile, ENOTDIR},
      {"a folder of that name", dir.path().string(), ErrorKind::kCreateFile, EISDIR},
      {"full device", "/dev/full", ErrorKind::kWrite, ENOSPC},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.saved == "/dev/full" && access("/dev/full", W_OK) != 0) continue;
    try {
      SaveFile(row.saved, Pieces("a@b.com\r\n"));
      ADD_FAILURE() << "saved";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), row.kind);
      EXPECT_EQ(e.code(), 0);
      EXPECT_EQ(e.systemError(), row.cause) << std::strerror(e.systemError());
    }
  }
}

// /dev/stdout when standard output is a pipe: the content goes into the pipe and the link stays.
// Tried on a /dev of its own, so that a fault cannot turn the system's /dev/stdout into a file.
TEST(SaveFile, WritesThroughDevStdoutIntoAPipe) {
  if (!CanMountTmpfs()) GTEST_SKIP() << "needs root and a mount namespace of its own";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string content = ContentOf(20000);
  std::string got;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  });
  const std::string report = InChild([&] {
    if (!OwnMounts() || mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0 ||
        symlink("/proc/self/fd/1", "/dev/stdout") != 0 || dup2(fds[1], 1) != 1) {
      return std::string("cannot set up /dev");
    }
    close(fds[1]);
    const std::string error = TrySave("/dev/stdout", content);
    struct stat st {};
    lstat("/dev/stdout", &st);
    return "error=" + error + (S_ISLNK(st.st_mode) ? " link" : " not a link") +
           " files=" + Joined(FilesIn("/dev"));
  });
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(report, "error= link files=stdout");
  EXPECT_TRUE(got == content) << got.size() << " bytes arrived of " << content.size();
}

// Each row is run as the user nobody (or root) against a file and folder set up by root, once with
// the shell's `>` and once with the save, which must refuse exactly where the shell refuses.
TEST(SaveFile, RefusesExactlyWhereARedirectionIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const struct {
    const char* name;
    mode_t folderMode;
    bool fileExists;
    uid_t fileOwner;
    mode_t fileMode;
    bool refused;
    bool asRoot = false;
  } rows[] = {
      {"own read-only file", 0777, true, kNobody, 0444, true},
      {"another user's group-writable file", 0777, true, 0, 0664, true},
      {"another user's writable file in a sticky folder", 01777, true, 0, 0666, false},
      {"another user's writable file in a closed folder", 0755, true, 0, 0666, false},
      {"own file in a closed folder", 0755, true, kNobody, 0644, false},
      {"own file in an open folder", 0777, true, kNobody, 0600, false},
      {"new name in a closed folder", 0755, false, 0, 0, true},
      {"new name in an open folder", 0777, false, 0, 0, false},
      {"root's own read-only file, as root", 0755, true, 0, 0444, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string folder = dir / "f";
    const std::string name = folder + "/out.txt";
    const auto prepare = [&] {
      std::filesystem::remove_all(folder);
      mkdir(folder.c_str(), 0700);
      if (row.fileExists) {
        WriteFile(name, kOld);
        ASSERT_EQ(chown(name.c_str(), row.fileOwner, row.fileOwner), 0);
        chmod(name.c_str(), row.fileMode);
      }
      chmod(folder.c_str(), row.folderMode);
    };
    prepare();
    const std::string shell = InChild([&] {
      if (!row.asRoot) BecomeNobody();
      return std::system(("exec 2>/dev/null; printf X > " + name).c_str()) == 0 ? "written"
                                                                                : "refused";
    });
    EXPECT_EQ(shell, row.refused ? "refused" : "written") << "the row does not match the shell";
    prepare();
    const std::string content = "new@x.com\r\n";
    const std::string saved = InChild([&] {
      if (!row.asRoot) BecomeNobody();
      return TrySave(name, content);
    });
    EXPECT_EQ(saved, row.refused ? "Cannot create file " + name : "");
    if (!row.fileExists) {
      EXPECT_EQ(std::filesystem::exists(name), !row.refused);
      continue;
    }
    EXPECT_EQ(Which(ReadFile(name), content), row.refused ? "old" : "new");
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, row.fileOwner);
    EXPECT_EQ(st.st_mode & 07777, row.fileMode);
    EXPECT_THAT(FilesIn(folder), ElementsAre("out.txt"));
  }
}

// The ways a file cannot be replaced without losing something. The save then overwrites it in
// place, but only once the room for the new content is sure, so a failure changes nothing.
struct InPlaceReason {
  const char* name;
  bool asNobody;
  uid_t fileOwner;
  mode_t fileMode;
  mode_t folderMode;
  bool secondLink;
  bool note = false;  // an extended attribute, which a new file would not have
};
constexpr InPlaceReason kInPlaceReasons[] = {
    {"folder not writable", true, kNobody, 0644, 0755, false},
    {"owner cannot be kept", true, 0, 0666, 0777, false},
    {"other hard links", false, kSelf, 0640, 0755, true},
    {"extended attribute", false, kSelf, 0640, 0755, false, true},
    {"nothing stops a replace", false, kSelf, 0640, 0755, false},
};

enum class Failure { kNone, kSizeLimit, kFullDisk };

void CheckSavesThatCannotReplace(Failure failure) {
  const struct {
    const char* name;
    std::size_t bytes;
  } sizes[] = {{"longer content", 200000}, {"shorter content", 9}};
  bool skipped = false;
  for (const auto& reason : kInPlaceReasons) {
    if (reason.asNobody && geteuid() != 0) {
      skipped = true;
      continue;
    }
    const uid_t owner = reason.fileOwner == kSelf ? geteuid() : reason.fileOwner;
    for (const auto& size : sizes) {
      if (failure != Failure::kNone && size.bytes < kOld.size()) continue;
      SCOPED_TRACE(std::string(reason.name) + ", " + size.name);
      TempDir dir;
      chmod(dir.path().c_str(), 0755);
      const std::string folder = dir / "f";
      const std::string name = folder + "/out.txt";
      const std::string content = ContentOf(size.bytes);
      std::string report = InChild([&] {
        mkdir(folder.c_str(), 0755);
        if (failure == Failure::kFullDisk &&
            (!OwnMounts() || mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") != 0)) {
          return std::string("cannot mount");
        }
        WriteFile(name, kOld);
        if (chown(name.c_str(), owner, reason.asNobody ? owner : getegid()) != 0) {
          return std::string("cannot give the file away");
        }
        chmod(name.c_str(), reason.fileMode);
        if (reason.secondLink) link(name.c_str(), (folder + "/also.txt").c_str());
        if (reason.note && setxattr(name.c_str(), "user.note", "x", 1, 0) != 0) {
          return std::string("no extended attributes here");
        }
        if (failure == Failure::kFullDisk) FillUp(folder);
        chmod(folder.c_str(), reason.folderMode);
        if (reason.asNobody) BecomeNobody();
        if (failure == Failure::kSizeLimit) LimitFileSize(65536);
        const std::string error = TrySave(name, content);
        std::string text = Describe(error, name, content, folder);
        if (reason.secondLink) {
          text += ReadFile(folder + "/also.txt") == ReadFile(name) ? " same" : " differs";
        }
        if (reason.note)
          text += getxattr(name.c_str(), "user.note", nullptr, 0) == 1 ? " note" : "";
        return text;
      });
      if (report == "no extended attributes here") {
        skipped = true;
        continue;
      }
      const bool fails = failure != Failure::kNone;
      std::string files = failure == Failure::kFullDisk ? "filler,out.txt" : "out.txt";
      if (reason.secondLink) files = "also.txt," + files;
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(reason.fileMode));
      EXPECT_EQ(report, Expected(fails ? "Stream write error" : "", fails ? "old" : "new", owner,
                                 mode, reason.secondLink ? 2 : 1, files) +
                            (reason.secondLink ? " same" : "") + (reason.note ? " note" : ""));
    }
  }
  if (skipped) GTEST_SKIP() << "some rows need root or extended attributes";
}

TEST(SaveFile, KeepsOwnerAndLinksOfAFileItCannotReplace) {
  CheckSavesThatCannotReplace(Failure::kNone);
}

TEST(SaveFile, ASizeLimitLeavesTheOldFileAsItWas) {
  CheckSavesThatCannotReplace(Failure::kSizeLimit);
}

TEST(SaveFile, AFullDiskLeavesTheOldFileAsItWas) {
  if (!CanMountTmpfs()) GTEST_SKIP() << "needs root and a mount namespace of its own";
  CheckSavesThatCannotReplace(Failure::kFullDisk);
}

// A signal that ends the program during a long save takes the temporary file with it; passing
// the file size limit, which would raise SIGXFSZ, fails the save instead of ending the program.
TEST(SaveFile, ASignalThatEndsTheProgramRemovesTheTemporaryFile) {
  const struct {
    int signal;
    bool fromOutside;  // otherwise the save itself passes the size limit
  } rows[] = {{SIGINT, true}, {SIGTERM, true}, {SIGHUP, true}, {SIGXFSZ, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(strsignal(row.signal));
    TempDir dir;
    const std::string name = dir / "out.txt";
    WriteFile(name, kOld);
    int ready[2];
    int never[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(never), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      std::signal(row.signal, SIG_DFL);
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      if (!row.fromOutside) {
        const rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      const std::string block = ContentOf(65536);
      TrySave(name, "");  // whatever the save sets up for signals must be undone afterwards
      try {
        SaveFile(name, [&](const ContentWriter& write) {
          if (!write(block) || !write(block)) return false;
          char c;
          return ::write(ready[1], "r", 1) == 1 && read(never[0], &c, 1) == 1;
        });
      } catch (const Error& e) {
        _exit(e.kind() == ErrorKind::kWrite && std::signal(SIGXFSZ, SIG_DFL) == SIG_DFL ? 3 : 4);
      }
      _exit(0);
    }
    close(ready[1]);
    close(never[0]);
    if (row.fromOutside) {
      char c;
      ASSERT_EQ(read(ready[0], &c, 1), 1) << "the save did not start";
      kill(pid, row.signal);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(ready[0]);
    close(never[1]);
    if (row.fromOutside) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.signal) << status;
    } else {  // "Stream write error", and SIGXFSZ has its usual effect again
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
    EXPECT_THAT(FilesIn(dir.path()), ElementsAre("out.txt"));
    EXPECT_EQ(ReadFile(name), "");
  }
}

// SIGKILL cannot be caught: where the file system gives a file no name until it is linked in
// (O_TMPFILE), a save killed while it writes leaves no temporary file, and the old file whole.
TEST(SaveFile, SigkillDuringTheWriteLeavesNoTemporaryFile) {
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing a file" : "a new file");
    TempDir dir;
    const int probe = open(dir.path().c_str(), O_TMPFILE | O_RDWR, 0600);
    if (probe < 0) GTEST_SKIP() << "the file system of " << dir.path() << " has no O_TMPFILE";
    close(probe);
    const std::string name = dir / "out.txt";
    if (replacing) WriteFile(name, "old\r\n");
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      const std::string block = ContentOf(65536);
      try {
        SaveFile(name, [&](const ContentWriter& write) {
          if (!write(block)) return false;
          raise(SIGKILL);
          return true;
        });
      } catch (...) {
      }
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    if (replacing) {
      EXPECT_THAT(FilesIn(dir.path()), ElementsAre("out.txt"));
      EXPECT_EQ(ReadFile(name), "old\r\n");
    } else {
      EXPECT_THAT(FilesIn(dir.path()), ElementsAre());
    }
  }
}

// A file written over in place (it has a second link) is never left cut: an ending signal that
// arrives meanwhile ends the program once the file holds the whole new content.
TEST(SaveFile, ASignalDuringAnOverwriteInPlaceWaitsForTheWholeContent) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    TempDir dir;
    const std::string name = dir / "out.txt";
    WriteFile(name, kOld);
    ASSERT_EQ(link(name.c_str(), (dir / "link.txt").c_str()), 0);
    const std::string content = ContentOf(1 << 20);
    const pid_t pid = fork();
    if (pid == 0) {
      std::signal(signal, SIG_DFL);
      int passes = 0;
      try {
        SaveFile(name, [&](const ContentWriter& write) {
          // The first pass measures; the signal comes once the old content is partly written over.
          ++passes;
          for (std::size_t at = 0; at < content.size(); at += 4096) {
            if (!write(std::string_view(content).substr(at, 4096))) return false;
            if (passes == 2 && at == 8 * 4096) kill(getpid(), signal);
          }
          return true;
        });
      } catch (...) {
        _exit(3);
      }
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(Which(ReadFile(name), content), "new");
    EXPECT_THAT(FilesIn(dir.path()), ElementsAre("link.txt", "out.txt"));
  }
}

// /dev/stdout, /dev/fd/N or /proc/self/fd/N of a descriptor open on a regular file (standard
// output redirected to a file, say) gets the content at the descriptor's place, as the program's
// output would, and the file stays the same file: written around, not replaced or cut.
TEST(SaveFile, WritesIntoItsOwnDescriptorWhereTheNameLeadsToOne) {
  TempDir dir;
  const std::string log = dir / "log.txt";
  const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "header\n", 7), 7);
  struct stat before {};
  ASSERT_EQ(fstat(fd, &before), 0);
  const std::string viaLink = dir / "link";
  ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), viaLink.c_str()), 0);
  // A relative link, up from the folder to the root and down again.
  std::string up;
  for (const char c : dir.path().string()) up += c == '/' ? "../" : "";
  const std::string viaRelativeLink = dir / "relative";
  ASSERT_EQ(symlink((up + "proc/self/fd/" + std::to_string(fd)).c_str(), viaRelativeLink.c_str()),
            0);
  const std::string names[] = {"/proc/self/fd/" + std::to_string(fd),
                               "/dev/fd/" + std::to_string(fd),
                               "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd),
                               "/proc/self/fd//" + std::to_string(fd),
                               viaLink,
                               viaRelativeLink};
  std::string expected = "header\n";
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(TrySave(name, "<" + name + ">"), "");
    expected += "<" + name + ">";
  }
  ASSERT_EQ(write(fd, "footer\n", 7), 7);
  close(fd);
  struct stat after {};
  ASSERT_EQ(stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(log), expected + "footer\n");
  EXPECT_THAT(FilesIn(dir.path()), ElementsAre("link", "log.txt", "relative"));

  // Refused: a descriptor open only for reading, and a socket (a window's display connection).
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int readOnly = open(log.c_str(), O_RDONLY);
  for (const int refused : {readOnly, pair[0]}) {
    const std::string name = "/proc/self/fd/" + std::to_string(refused);
    EXPECT_EQ(TrySave(name, "x"), "Cannot create file " + name);
  }
  close(readOnly);
  close(pair[0]);
  close(pair[1]);
  EXPECT_EQ(ReadFile(log), expected + "footer\n");
}

// What a save can find under its name: no file yet, a file it replaces, and a file with a second
// link, which it writes over in place.
struct StartingState {
  const char* name;
  bool existing;
  bool secondLink;
};
constexpr StartingState kStartingStates[] = {{"new name", false, false},
                                             {"existing file", true, false},
                                             {"file with another link", true, true}};

// Sets `state` up in `dir`; gives the name to save to.
std::string Prepare(const TempDir& dir, const StartingState& state) {
  const std::string name = dir / "out.txt";
  if (state.existing) WriteFile(name, kOld);
  if (state.secondLink) link(name.c_str(), (dir / "also.txt").c_str());
  return name;
}

TEST(SaveFile, AnExceptionInTheContentLeavesNoTraces) {
  for (const auto& state : kStartingStates) {
    SCOPED_TRACE(state.name);
    TempDir dir;
    const std::string name = Prepare(dir, state);
    const auto before = FilesIn(dir.path());
    const int descriptors = OpenDescriptors();
    EXPECT_THROW(SaveFile(name,
                          [](const ContentWriter& write) -> bool {
                            write(ContentOf(10000));
                            throw std::runtime_error("no more memory");
                          }),
                 std::runtime_error);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_THAT(FilesIn(dir.path()), ElementsAreArray(before));
    if (state.existing) {
      EXPECT_EQ(ReadFile(name), kOld);
    }
  }
}

// Once the new file is renamed into place the save is done, even when its folder cannot be
// flushed: the outcome tells of it, and nothing throws. A file written over in place has no
// rename whose folder would need a flush.
TEST(SaveFile, AFolderFlushThatFailsAfterTheRenameLeavesTheFileSaved) {
  const std::string content = ContentOf(10000);
  const detail::ScopedFolderFlushFailure failing(EIO);
  for (const auto& state : kStartingStates) {
    SCOPED_TRACE(state.name);
    TempDir dir;
    const std::string name = Prepare(dir, state);
    auto files = FilesIn(dir.path());
    if (!state.existing) files.push_back("out.txt");
    SaveOutcome outcome;
    ASSERT_NO_THROW(outcome = SaveFile(name, Pieces(content)));
    EXPECT_EQ(outcome.folderSyncError, state.secondLink ? 0 : EIO);
    EXPECT_EQ(Which(ReadFile(name), content), "new");
    EXPECT_THAT(FilesIn(dir.path()), ElementsAreArray(files));
  }
}

}  // namespace
}  // namespace quav
