// Mail as documents: mail/mail_reader.h's messages behind the reader seam.
#include "inputs/readers/mail_documents.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/error.h"
#include "engine/platform/unique_fd.h"
#include "inputs/content_sniff.h"
#include "inputs/documents_pipe.h"
#include "inputs/readers.h"
#include "inputs/stretch_helper.h"

extern char** environ;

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
  std::vector<std::unique_ptr<Documents>> Stretches(unsigned most) override;

 private:
  std::unique_ptr<mail::MessageReader> reader_;
  MessageDocument message_;
};

// posix_spawn's attributes and file actions, freed on every way out.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

// `fd` moved above the first few descriptors, where it stands there already; -1 if it cannot be.
int Above(int fd) {
  constexpr int kFirstFree = 10;
  if (fd < 0 || fd >= kFirstFree) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstFree);
  close(fd);
  return moved;
}

// What a reader of one stretch is made from, in this process or in the helper's.
struct StretchOf {
  int fd;  // the mailbox's, which outlives the stretch
  mail::MessageReader::Stretch stretch;
  std::string name;
  mail::MailFormat format;
  mail::MailOptions options;
};

// One stretch of a mailbox, read by the helper program on a process of its own, started when
// the stretch is first read (so that no more helpers run than threads read their stretches), or
// on this thread where it cannot be started.
class HelperStretch : public Documents {
 public:
  HelperStretch(StretchOf of, std::string program)
      : of_(std::move(of)), program_(std::move(program)) {}
  ~HelperStretch() override {
    read_.reset();  // the helper's writes fail from here on
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Reap();
    }
  }
  HelperStretch(const HelperStretch&) = delete;
  HelperStretch& operator=(const HelperStretch&) = delete;

  Document* Next() override {
    if (!read_) Start();
    Document* next = nullptr;
    try {
      next = read_->Next();
    } catch (const Error&) {
      if (received_ || !NeverRan()) throw;
      // Started, but the system could not run it (where a process that starts another cannot
      // be told that its program failed to run, as under an emulator): read here.
      ReadHere();
      next = read_->Next();
    }
    received_ = true;
    // The helper ends once it has sent every message.
    if (next == nullptr && pid_ > 0 && !reaped_) Reap();
    return next;
  }
  std::uint64_t Size() const override {
    return static_cast<std::uint64_t>(of_.stretch.to - of_.stretch.from);
  }

 private:
  void Start() {
    if (!program_.empty() && Spawn()) return;
    ReadHere();
  }
  void ReadHere() {
    read_ = AsDocuments(
        mail::MessageReader::OfStretch(of_.fd, of_.stretch, of_.name, of_.format, of_.options));
  }
  // Whether the helper ended without running: the status 127 of a program that could not be
  // run, before it sent anything.
  bool NeverRan() {
    if (pid_ <= 0) return false;
    if (!reaped_) Reap();
    return WIFEXITED(status_) && WEXITSTATUS(status_) == 127;
  }
  // Starts the helper on the stretch, its messages coming down a pipe; false where it cannot
  // be started.
  bool Spawn();
  void Reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = status;
  }
  // Why the helper stopped before it sent every message.
  std::string WhyEnded() {
    if (!reaped_) Reap();
    const std::string which =
        "the helper reading its messages from " + std::to_string(of_.stretch.first) + " on stopped";
    if (WIFSIGNALED(status_)) {
      const int signal = WTERMSIG(status_);
      return which + " (signal " + std::to_string(signal) + ": " + strsignal(signal) + ")";
    }
    return which + " with exit status " + std::to_string(WEXITSTATUS(status_));
  }

  StretchOf of_;
  std::string program_;
  std::unique_ptr<Documents> read_;
  pid_t pid_ = -1;
  bool received_ = false;  // the helper sent a message
  bool reaped_ = false;
  int status_ = 0;
};

bool HelperStretch::Spawn() {
  detail::UniqueFd read;
  const pid_t pid =
      SpawnHelper(program_,
                  {std::to_string(of_.stretch.from), std::to_string(of_.stretch.to),
                   std::to_string(of_.stretch.first), of_.stretch.atFromLine ? "1" : "0",
                   of_.format == mail::MailFormat::kMbox ? "mbox" : "message",
                   of_.options.addressHeaders ? "1" : "0", of_.name},
                  of_.fd, read);
  if (pid < 0) return false;
  pid_ = pid;
  read_ = ReceiveDocuments(read.Release(), of_.name, Size(), [this] { return WhyEnded(); });
  return true;
}

std::vector<std::unique_ptr<Documents>> MessageDocuments::Stretches(unsigned most) {
  std::vector<std::unique_ptr<Documents>> stretches;
  const std::string program = StretchHelper();
  if (program.empty()) {
    for (std::unique_ptr<mail::MessageReader>& stretch : reader_->Stretches(most)) {
      stretches.push_back(std::make_unique<MessageDocuments>(std::move(stretch)));
    }
    return stretches;
  }
  for (const mail::MessageReader::Stretch& stretch : reader_->Cut(most)) {
    stretches.push_back(
        std::make_unique<HelperStretch>(StretchOf{reader_->Descriptor(), stretch, reader_->Name(),
                                                  reader_->Format(), reader_->Options()},
                                        program));
  }
  return stretches;
}

std::mutex helperLock;
std::optional<std::string> chosenHelper;

// The helper beside the running program: ../libexec/quav/quav-mail-worker from its folder.
std::string HelperBeside() {
  char self[PATH_MAX];
  const ssize_t got = readlink("/proc/self/exe", self, sizeof self - 1);
  if (got <= 0) return {};
  std::string path(self, static_cast<std::size_t>(got));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  path = path.substr(0, slash) + "/../libexec/quav/quav-mail-worker";
  return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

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

pid_t SpawnHelper(const std::string& program, const std::vector<std::string>& arguments, int file,
                  detail::UniqueFd& read) {
  // The helper reads the file through a descriptor of its own, with an offset of its own.
  const std::string path = "/proc/self/fd/" + std::to_string(file);
  const detail::UniqueFd own(Above(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  int ends[2];
  if (!own.valid() || pipe2(ends, O_CLOEXEC) != 0) return -1;
  detail::UniqueFd from(ends[0]);
  // Room for a good many records, so that the helper and its reader wake each other seldom.
  fcntl(ends[0], F_SETPIPE_SZ, 1 << 20);
  // Above the descriptors the helper is given, so that giving one cannot close another.
  const detail::UniqueFd write(Above(ends[1]));
  if (!write.valid()) return -1;
  SpawnSetup setup;
  // Its own process group, so that the terminal's Ctrl-C reaches this program, which stops it,
  // and not the helper; the default handling of the signals this program may catch or ignore,
  // and no signal blocked.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, signal);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, own.get(), 3);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 4);
  std::vector<std::string> all = {program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ) !=
      0) {
    return -1;
  }
  read.Reset(from.Release());
  return pid;
}

// A helper's heap holds little that lives long, so that the C library would give its top back
// to the system after most messages and take it again for the next, a page fault a page: it is
// kept instead, up to a few MiB.
void KeepHeap() {
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
}

std::string StretchHelper() {
  static const std::string beside = HelperBeside();
  const std::lock_guard<std::mutex> lock(helperLock);
  return chosenHelper ? *chosenHelper : beside;
}

ScopedStretchHelper::ScopedStretchHelper(std::string program) {
  const std::lock_guard<std::mutex> lock(helperLock);
  before_ = chosenHelper;
  chosenHelper = std::move(program);
}

ScopedStretchHelper::~ScopedStretchHelper() {
  const std::lock_guard<std::mutex> lock(helperLock);
  chosenHelper = before_;
}

int RunStretchHelper(int argc, char** argv) {
#ifdef QUAV_READ_PST
  if (argc >= 2 && std::strcmp(argv[1], "pst") == 0) return RunPstWalk(argc - 1, argv + 1);
#endif
  if (argc != 8) return 64;
  // Gone with the program that started it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  KeepHeap();
  mail::MessageReader::Stretch stretch;
  char* end = nullptr;
  stretch.from = std::strtoll(argv[1], &end, 10);
  stretch.to = std::strtoll(argv[2], &end, 10);
  stretch.first = std::strtol(argv[3], &end, 10);
  stretch.atFromLine = std::strcmp(argv[4], "1") == 0;
  const mail::MailFormat format =
      std::strcmp(argv[5], "mbox") == 0 ? mail::MailFormat::kMbox : mail::MailFormat::kMessage;
  mail::MailOptions options;
  options.addressHeaders = std::strcmp(argv[6], "1") == 0;
  try {
    std::unique_ptr<Documents> documents =
        AsDocuments(mail::MessageReader::OfStretch(3, stretch, argv[7], format, options));
    SendDocuments(*documents, 1);
  } catch (const Error&) {
    return 2;
  }
  return 0;
}

const Reader& MailReader() {
  static const Mail reader;
  return reader;
}

}  // namespace quav::inputs
