#include "inputs/scan_inputs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/parallel_parts.h"
#include "engine/platform/cores.h"
#include "engine/platform/input_file.h"
#include "engine/platform/unique_fd.h"
#include "inputs/archive_members.h"
#include "inputs/content_sniff.h"
#include "inputs/named_error.h"
#include "inputs/peeked_source.h"

namespace quav::inputs {
namespace {

// Archive members are read in pieces of this size. The engine makes its buffers a few pieces
// large; of the default size they would be too large for the buffer each thread keeps for its
// next scan, and large enough for the kernel to back them with huge pages, which cost more to
// clear than a small member costs to scan. (The engine sizes the pieces of a small file by the
// file; the size of a member it does not know.)
constexpr std::size_t kSourcePiece = std::size_t{128} << 10;

// Standard input read as a source (to look at its first bytes for mail), waiting at most 100 ms
// at a time so that a stop request is seen while a pipe stays silent: the read then gives the end,
// and the scan reports the stop.
class DescriptorSource : public ByteSource {
 public:
  DescriptorSource(int fd, const ScanControl* control, std::string name)
      : fd_(fd), control_(control), name_(std::move(name)) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    for (;;) {
      if (control_ != nullptr && control_->StopRequested()) return 0;
      pollfd ready{fd_, POLLIN, 0};
      const int polled = poll(&ready, 1, 100);
      if (polled < 0 && errno != EINTR) throw Named(name_, SystemInOutError(errno));
      if (polled <= 0) continue;
      const ssize_t got = read(fd_, buffer, size);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR && errno != EAGAIN) throw Named(name_, SystemInOutError(errno));
    }
  }

 private:
  int fd_;
  const ScanControl* control_;
  std::string name_;
};

// Runs work(0) .. work(threads - 1) at once, work(0) on this thread, each call taking the next
// input left from a queue the calls share until none is left. A thread the system refuses, or
// finds no memory for, only means fewer of them: the threads that did start go on taking inputs,
// and this one then takes whatever they left (everything, when none started).
template <typename Work>
void TakeTurns(std::size_t threads, Work&& work) {
  if (!RunParts(threads, work)) work(0);
}

// The reader of `readers` that claims an input whose first bytes are `head`; none when none does.
const Reader* ClaimedBy(const std::vector<const Reader*>& readers, const unsigned char* head,
                        std::size_t got) {
  for (const Reader* reader : readers) {
    if (reader->Reads(head, got)) return reader;
  }
  return nullptr;
}

// The documents of an input joined as one source, telling `reached` after each read how far
// into the input they have come; the source ends early when `reached` says a stop is requested.
class PlacedSource : public ByteSource {
 public:
  PlacedSource(JoinedDocuments& joined, std::function<bool(std::uint64_t)> reached)
      : joined_(joined), reached_(std::move(reached)) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    if (stopped_) return 0;
    const std::size_t got = joined_.Read(buffer, size);
    stopped_ = !reached_(joined_.ReadTo());
    return stopped_ ? 0 : got;
  }
  bool stopped() const { return stopped_; }

 private:
  JoinedDocuments& joined_;
  std::function<bool(std::uint64_t)> reached_;
  bool stopped_ = false;
};

class Worker {
 public:
  Worker(const InputsJob& job, const StreamOptions& options)
      : job_(job),
        options_(options),
        list_(job.countOnly ? ResultList::CountOnly() : ResultList()) {
    // A member read ahead is checked on its reader's thread, which may still run after a scan
    // that stopped early.
    members_.warn = [this](const std::string& message) {
      std::lock_guard<std::mutex> lock(warningsMutex_);
      warnings_.push_back(message);
    };
    // A silent pipe or FIFO read for its members still sees a stop.
    if (job_.control != nullptr) {
      members_.stopped = [control = job_.control] { return control->StopRequested(); };
    }
    // A member that a reader claims is its reader's, even when it is a zip.
    if (!job_.readers.empty()) {
      members_.whole = [this](const unsigned char* head, std::size_t got) {
        return ClaimedBy(job_.readers, head, got) != nullptr;
      };
    }
  }

  void Scan(const std::string& input, std::vector<PartResult>& parts) {
    try {
      if (input == "-") {
        ScanStandardInput(parts);
      } else {
        ScanNamed(input, parts);
      }
    } catch (...) {
      // Only bookkeeping can fail here (no memory for a part's record).
      parts.push_back({input, 0, 0, std::current_exception()});
    }
    // What was said after the last member (the gzip data around a tar goes on past its end)
    // belongs to this input, not to the next one.
    std::lock_guard<std::mutex> lock(warningsMutex_);
    if (warnings_.empty()) return;
    if (parts.empty()) parts.push_back({input, 0, 0, nullptr});
    for (std::string& warning : warnings_) parts.back().warnings.push_back(std::move(warning));
    warnings_.clear();
  }

  ResultList& list() { return list_; }
  std::int64_t total() const { return total_; }
  bool stopped() const { return stopped_; }

 private:
  void ScanStandardInput(std::vector<PartResult>& parts) {
    const std::string name = "(standard input)";
    struct stat info {};
    const off_t at = fstat(job_.inputFd, &info) == 0 && S_ISREG(info.st_mode)
                         ? lseek(job_.inputFd, 0, SEEK_CUR)
                         : -1;
    // Redirected from a regular file that a reader claims, it is read by that reader where it
    // stands, and not opened as an archive first (an Office document is a zip); a pipe that a
    // reader claims is told apart by the walk of members as it reads its first bytes.
    if (at >= 0 && !job_.readers.empty()) {
      unsigned char head[512];
      const std::size_t got = ReadHead(job_.inputFd, at, head);
      if (const Reader* reader = ClaimedBy(job_.readers, head, got)) {
        if (job_.control != nullptr && info.st_size > at) {
          job_.control->AddTotal(static_cast<std::uint64_t>(info.st_size - at));
        }
        DocumentsPart(name, parts, [&] {
          return reader->Open({name, head, got, job_.inputFd, at}, job_.rules.wants());
        });
        return;
      }
    }
    if (job_.decompress) {
      ForEachMemberOfDescriptor(job_.inputFd, name, Members(parts), members_);
    } else if (at < 0 && !job_.readers.empty()) {
      DescriptorSource source(job_.inputFd, job_.control, name);
      Source(name, source, parts, options_, true);
    } else {
      Part(name, false, parts, [&](ResultList& into) {
        return ScanDescriptor(job_.inputFd, job_.rules, into, options_);
      });
    }
  }

  void ScanNamed(const std::string& input, std::vector<PartResult>& parts) {
    // A regular file that a reader claims is read by it, and not opened as an archive first: an
    // Office document is a zip.
    bool claimTried = false;
    if (job_.decompress && !job_.readers.empty()) {
      struct stat info {};
      claimTried = stat(input.c_str(), &info) == 0 && S_ISREG(info.st_mode);
      if (claimTried && ScanClaimedFile(input, parts)) return;
    }
    if (job_.decompress) {
      try {
        if (ForEachMember(input, Members(parts), members_)) return;
      } catch (...) {
        parts.push_back({input, 0, 0, std::current_exception()});
        return;
      }
    }
    if (!job_.readers.empty()) {
      // Looked at by name before anything opens it: opening a FIFO and closing it again would
      // let its writer in and throw away what it wrote once the descriptor closes, and the read
      // after that would wait for a writer that has gone. A folder, or a name that cannot be
      // looked at, is the plain scan's to report.
      struct stat info {};
      if (stat(input.c_str(), &info) == 0 &&
          (S_ISREG(info.st_mode) ? !claimTried && ScanClaimedFile(input, parts)
                                 : !S_ISDIR(info.st_mode) && ScanStream(input, info, parts))) {
        return;
      }
    }
    Part(input, false, parts,
         [&](ResultList& into) { return ScanFile(input, job_.rules, into, options_); });
  }

  MemberVisit Members(std::vector<PartResult>& parts) {
    return [this, &parts](const std::string& name, ByteSource& source) {
      StreamOptions options = options_;
      options.pieceSize = std::min(options.pieceSize, kSourcePiece);
      if (job_.readers.empty()) {
        Part(name, true, parts,
             [&](ResultList& into) { return ScanSource(source, job_.rules, into, options); });
        return;
      }
      Source(name, source, parts, options);
    };
  }

  // Scans a source whose errors name it, by the reader that claims its first bytes if one does.
  // `whole`: the source is a whole input (a pipe, a FIFO), not a member of one: what is copied from
  // it before it is read counts as its size for progress, as a regular file's size does, so that
  // progress moves while a slow pipe is copied and reads as a share of it afterwards.
  void Source(const std::string& name, ByteSource& source, std::vector<PartResult>& parts,
              const StreamOptions& options, bool whole = false) {
    PeekedSource peeked(source);
    const Reader* reader =
        peeked.failed() ? nullptr : ClaimedBy(job_.readers, peeked.head(), peeked.headSize());
    if (reader == nullptr) {
      Part(name, true, parts,
           [&](ResultList& into) { return ScanSource(peeked, job_.rules, into, options); });
      return;
    }
    const auto copied = [this](std::uint64_t bytes) {
      if (job_.control == nullptr) return;
      job_.control->AddTotal(bytes);
      if (options_.onProgress) options_.onProgress(*job_.control);
    };
    ReaderInput input{name, peeked.head(), peeked.headSize()};
    input.source = &peeked;
    if (whole) input.copied = copied;
    DocumentsPart(name, parts, [&] { return reader->Open(input, job_.rules.wants()); });
  }

  // Reads the file `input` by the reader that claims it when it is a regular file whose first
  // bytes one of the readers claims; false, having read nothing, when it is not (or cannot be
  // opened: the plain scan says why).
  bool ScanClaimedFile(const std::string& input, std::vector<PartResult>& parts) {
    struct stat info {};
    detail::UniqueFd fd(open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    unsigned char head[512];
    const std::size_t got = ReadHead(fd.get(), 0, head);
    const Reader* reader = ClaimedBy(job_.readers, head, got);
    if (reader == nullptr) return false;
    if (job_.control != nullptr) job_.control->AddTotal(static_cast<std::uint64_t>(info.st_size));
    DocumentsPart(input, parts, [&] {
      return reader->Open({input, head, got, fd.get(), 0}, job_.rules.wants());
    });
    return true;
  }

  // Reads the input `input` that is neither a regular file nor a folder (a FIFO, a pipe named
  // /dev/fd/N as a shell's process substitution gives, a device; `info` is what stat() said of
  // it) as standard input is read: by the reader that claims its first bytes, else as text,
  // from the one descriptor.
  bool ScanStream(const std::string& input, struct stat& info, std::vector<PartResult>& parts) {
    int opened = -1;
    try {
      opened = detail::OpenInput(input, true, info);
    } catch (const Error& e) {
      parts.push_back({input, 0, 0, std::make_exception_ptr(Named(input, e))});
      return true;
    }
    const detail::UniqueFd fd(opened);
    DescriptorSource source(fd.get(), job_.control, input);
    Source(input, source, parts, options_, true);
    return true;
  }

  // Scans one input that a reader claimed, whose documents `open` gives: the items of every
  // document that reads whole count for the part `name`; each damaged document is a part of its
  // own after it, with its error and no items. A stop adds nothing.
  //
  // Progress follows where the reader stands in the input, document by document, up to the
  // input's size: what the texts decode to is no measure of it (base64 decodes to three
  // quarters of its bytes, a UTF-16 part to more than its own). The texts are scanned without
  // the control for that reason, and the stop is seen between two reads.
  template <typename Open>
  void DocumentsPart(const std::string& name, std::vector<PartResult>& parts, Open&& open) {
    std::vector<PartResult> damaged;
    Part(name, true, parts, [&](ResultList& into) {
      const std::unique_ptr<Documents> reader = open();
      StreamOptions text = options_;
      text.threads = 1;
      text.pieceSize = kSourcePiece;
      text.encoding = TextEncoding::kUtf8;
      text.control = nullptr;
      const auto warn = [this](const std::string& warning) { members_.warn(warning); };
      const auto damage = [&](const std::string& message, std::exception_ptr error) {
        damaged.push_back({message, 0, 0, std::move(error)});
      };
      std::uint64_t advanced = 0;
      // Moves progress on to `to` bytes into the input; false when a stop is requested.
      const auto reached = [&](std::uint64_t to) {
        if (job_.control == nullptr) return true;
        if (to > advanced) {
          job_.control->Advance(to - advanced);
          advanced = to;
          if (options_.onProgress) options_.onProgress(*job_.control);
        }
        return !job_.control->StopRequested();
      };
      // No item spans two lines: all the documents are one scan; otherwise each text is a scan
      // of its own, and each document's items are kept apart until it is read whole.
      const auto read = [&](Documents& documents, ResultList& list,
                            const JoinedDocuments::Damaged& damageIn,
                            const JoinedDocuments::Warn& warnIn,
                            const std::function<bool(std::uint64_t)>& reachedIn) {
        if (!job_.rules.wants().itemsWithinLines) {
          return ReadDocuments(documents, list, text, damageIn, warnIn, reachedIn);
        }
        JoinedDocuments joined(documents, damageIn, warnIn);
        PlacedSource placed(joined, reachedIn);
        ScanOutcome outcome = ScanSource(placed, job_.rules, list, text);
        return placed.stopped() ? ScanOutcome{0, true} : outcome;
      };
      // The threads of the scan of one input, or the job's own number of them.
      const unsigned cores = options_.threads != 0 ? options_.threads
                             : job_.threads != 0   ? job_.threads
                                                   : detail::UsableCores();
      std::vector<std::unique_ptr<Documents>> stretches;
      if (cores > 1) stretches = reader->Stretches(cores);
      const ScanOutcome outcome = stretches.empty()
                                      ? read(*reader, into, damage, warn, reached)
                                      : ReadStretches(stretches, cores, into, damaged, read);
      if (outcome.stopped) damaged.clear();
      return outcome;
    });
    for (PartResult& part : damaged) parts.push_back(std::move(part));
  }

  // Reads every document of `documents`, each text its own scan, each document's items kept apart
  // until it is read whole; a damaged one goes to `damage`, the warnings of each to `warn`, and
  // `reached` is told where each ends (false: stop).
  template <typename Damage, typename Warn, typename Reached>
  ScanOutcome ReadDocuments(Documents& documents, ResultList& into, const StreamOptions& text,
                            Damage&& damage, Warn&& warn, Reached&& reached) {
    ResultList all = into.EmptyLike();
    ScanOutcome outcome;
    while (Document* texts = documents.Next()) {
      ResultList own = into.EmptyLike();
      std::int64_t count = 0;
      try {
        while (ByteSource* one = texts->Next())
          count += ScanSource(*one, job_.rules, own, text).count;
      } catch (const Error& e) {
        damage(texts->name(), std::make_exception_ptr(e));
        continue;
      }
      all.Merge(std::move(own));
      outcome.count += count;
      for (const std::string& warning : texts->Warnings()) warn(warning);
      if (!reached(texts->EndsAt())) return ScanOutcome{0, true};
    }
    reached(documents.Size());
    into.Merge(std::move(all));
    return outcome;
  }

  // Reads the stretches of one input with `read` (as DocumentsPart reads a whole input) on up to
  // `cores` threads (as many as fit under a limit on the address space; this one if no other
  // can start), each thread taking the next stretch left: the items, counts, damage and warnings
  // come out as one thread reading the stretches in order gives them.
  template <typename Read>
  ScanOutcome ReadStretches(std::vector<std::unique_ptr<Documents>>& stretches, unsigned cores,
                            ResultList& into, std::vector<PartResult>& damaged, Read&& read) {
    const bool quiet = job_.control == nullptr;
    struct Stretch {
      ScanOutcome outcome;
      std::vector<PartResult> damaged;
      std::vector<std::string> warnings;
      std::exception_ptr error;
    };
    std::vector<Stretch> done(stretches.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex progress;
    // A stretch's thread holds a parser's working set and the C library's heap for its thread.
    constexpr std::size_t kThreadBytes = std::size_t{64} << 20;
    const std::size_t threads = detail::ThreadsWithinAddressLimit(
        std::min<std::size_t>(cores, stretches.size()), kThreadBytes);
    std::vector<ResultList> lists;
    for (std::size_t i = 0; i < threads; ++i) lists.push_back(into.EmptyLike());
    const auto work = [&](ResultList& list) {
      for (std::size_t i; !stop && (i = next.fetch_add(1)) < stretches.size();) {
        Stretch& stretch = done[i];
        std::uint64_t advanced = 0;
        const std::function<bool(std::uint64_t)> reached = [&](std::uint64_t to) {
          if (quiet) return !stop.load();
          if (to > advanced) {
            job_.control->Advance(to - advanced);
            advanced = to;
            std::unique_lock<std::mutex> lock(progress, std::try_to_lock);
            if (lock.owns_lock() && options_.onProgress) options_.onProgress(*job_.control);
          }
          if (job_.control->StopRequested()) stop = true;
          return !stop.load();
        };
        try {
          stretch.outcome = read(
              *stretches[i], list,
              [&](const std::string& name, std::exception_ptr error) {
                stretch.damaged.push_back({name, 0, 0, std::move(error)});
              },
              [&](const std::string& warning) { stretch.warnings.push_back(warning); }, reached);
        } catch (...) {
          stretch.error = std::current_exception();
          stop = true;
        }
        if (stretch.outcome.stopped) stop = true;
      }
    };
    TakeTurns(threads, [&](std::size_t k) { work(lists[k]); });
    ScanOutcome outcome;
    for (Stretch& stretch : done) {
      if (stretch.error) std::rethrow_exception(stretch.error);
      if (stretch.outcome.stopped) return ScanOutcome{0, true};
      outcome.count += stretch.outcome.count;
      for (PartResult& part : stretch.damaged) damaged.push_back(std::move(part));
      for (const std::string& warning : stretch.warnings) members_.warn(warning);
    }
    if (stop) return ScanOutcome{0, true};  // a stop before every stretch was taken
    for (ResultList& list : lists) into.Merge(std::move(list));
    return outcome;
  }

  // Scans one part with `scan`, keeping its items only when it was read whole. `namesItself`:
  // its errors already begin with its name.
  template <typename Scan>
  void Part(const std::string& name, bool namesItself, std::vector<PartResult>& parts,
            Scan&& scan) {
    PartResult result;
    result.name = name;
    try {
      ScanOutcome outcome;
      if (job_.distinctPerPart || job_.listPerPart) {
        ResultList own;
        outcome = scan(own);
        result.distinct = own.distinctCount();
        list_.Merge(own);
        if (job_.listPerPart) result.list = std::move(own);
      } else {
        outcome = scan(list_);
      }
      result.items = outcome.count;
      result.looksLikeUtf16 = outcome.looksLikeUtf16;
      result.looksBigEndian = outcome.looksBigEndian;
      if (outcome.shrank) members_.warn(name + ": file changed while it was read");
      total_ += outcome.count;
      stopped_ = stopped_ || outcome.stopped;
    } catch (const Error& e) {
      result.error = std::make_exception_ptr(namesItself ? e : Named(name, e));
    } catch (...) {
      result.error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(warningsMutex_);
      result.warnings = std::move(warnings_);
      warnings_.clear();
    }
    parts.push_back(std::move(result));
  }

  const InputsJob& job_;
  const StreamOptions& options_;
  MemberOptions members_;
  std::mutex warningsMutex_;
  std::vector<std::string> warnings_;  // said of the part being read
  ResultList list_;
  std::int64_t total_ = 0;
  bool stopped_ = false;
};

}  // namespace

ScanReport ScanInputs(const std::vector<std::string>& inputs, const InputsJob& job) {
  ScanReport report;
  if (inputs.empty()) return report;
  unsigned workers = job.threads != 0 ? job.threads : detail::UsableCores();
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, inputs.size()));

  StreamOptions options;
  options.control = job.control;
  options.threads = workers > 1 ? 1 : 0;
  options.encoding = job.encoding;
  std::mutex progress;
  if (job.control != nullptr && job.onProgress) {
    // Several scans report at once; one report at a time is enough, the others are dropped.
    options.onProgress = [&](const ScanControl& control) {
      std::unique_lock<std::mutex> lock(progress, std::try_to_lock);
      if (lock.owns_lock()) job.onProgress(control);
    };
  }

  std::vector<std::vector<PartResult>> parts(inputs.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::unique_ptr<Worker>> pool;
  for (unsigned i = 0; i < workers; ++i) pool.push_back(std::make_unique<Worker>(job, options));
  const auto work = [&](Worker& worker) {
    for (;;) {
      if (job.control != nullptr && job.control->StopRequested()) return;
      const std::size_t i = next.fetch_add(1);
      if (i >= inputs.size()) return;
      worker.Scan(inputs[i], parts[i]);
    }
  };
  TakeTurns(workers, [&](std::size_t k) { work(*pool[k]); });

  report.list = std::move(pool[0]->list());
  for (const auto& worker : pool) {
    if (worker != pool[0]) report.list.Merge(worker->list());
    report.total += worker->total();
    report.stopped = report.stopped || worker->stopped();
  }
  if (job.control != nullptr && job.control->StopRequested()) report.stopped = true;
  for (auto& input : parts) {
    for (PartResult& part : input) report.parts.push_back(std::move(part));
  }
  return report;
}

}  // namespace quav::inputs
