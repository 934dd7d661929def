#include "cli/scan_inputs.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/archive_members.h"
#include "cli/named_error.h"

namespace quav::cli {
namespace {

// Archive members are read in pieces of this size. The engine makes its buffers a few pieces
// large; of the default size they would be too large for the buffer each thread keeps for its
// next scan, and large enough for the kernel to back them with huge pages, which cost more to
// clear than a small member costs to scan. (The engine sizes the pieces of a small file by the
// file; the size of a member it does not know.)
constexpr std::size_t kSourcePiece = std::size_t{128} << 10;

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
    if (job_.decompress) {
      ForEachMemberOfDescriptor(job_.inputFd, name, Members(parts), members_);
    } else {
      Part(name, false, parts, [&](ResultList& into) {
        return ScanDescriptor(job_.inputFd, job_.rules, into, options_);
      });
    }
  }

  void ScanNamed(const std::string& input, std::vector<PartResult>& parts) {
    if (job_.decompress) {
      try {
        if (ForEachMember(input, Members(parts), members_)) return;
      } catch (...) {
        parts.push_back({input, 0, 0, std::current_exception()});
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
      Part(name, true, parts,
           [&](ResultList& into) { return ScanSource(source, job_.rules, into, options); });
    };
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
  unsigned workers =
      job.threads != 0 ? job.threads : std::max(1u, std::thread::hardware_concurrency());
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
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(work, std::ref(*pool[i]));
    } catch (const std::system_error&) {
      break;  // the threads that did start, and this one, do the work
    }
  }
  work(*pool[0]);
  for (std::thread& t : threads) t.join();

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

}  // namespace quav::cli
