// The address mode: the address rules read every input chosen as quav-scan reads them, and the
// window tells the distinct addresses found and the inputs that could not be read.
#include <QCoreApplication>
#include <QLabel>
#include <QListView>
#include <QStringList>
#include <QToolButton>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/addresses/address_rules.h"
#include "engine/error.h"
#include "inputs/folder_walk.h"
#include "inputs/readers.h"
#include "inputs/scan_inputs.h"
#include "ui/main_window.h"
#include "ui/main_window_jobs.h"
#include "ui/result_model.h"

namespace quav::ui {
namespace {

// The inputs an error box names one by one; the rest are counted.
constexpr std::size_t kNamedFailures = 20;

// An input error as the command line words it, with the system's own reason where the system
// gave one ("box.txt: No such file or directory" rather than "box.txt: File not found").
std::string WithSystemReason(const Error& e) {
  constexpr int kLockedByOther = 32;
  if (e.kind() != ErrorKind::kInOut || (e.systemError() == 0 && e.code() != kLockedByOther)) {
    return e.DisplayText();
  }
  const std::string reason = e.code() == kLockedByOther ? "locked for writing by another program"
                                                        : std::strerror(e.systemError());
  const std::string message = e.what();
  const std::string table = InOutError(e.code()).what();
  if (message == table) return reason;
  if (message.ends_with(": " + table)) {
    return message.substr(0, message.size() - table.size()) + reason;
  }
  return e.DisplayText();
}

}  // namespace

void TForm1::CBINDIRIZZIClick(bool ticked) {
  // Each control keeps its text: unticked, the exact rules come back as they were.
  for (QWidget* control : ruleControls_) control->setEnabled(!ticked);
}

void TForm1::ScanJob::scanAddresses() {
  inputs::WalkOptions walk;
  walk.recursive = true;
  const std::vector<std::string> expanded = inputs::ExpandInputs(
      inputs, walk, [this](const Error& e) { failures.push_back(WithSystemReason(e)); });
  inputs::InputsJob job;
  job.rules = addresses::AddressRules();
  job.decompress = true;
  job.readers = {&inputs::MailReader()};
  for (const inputs::Reader* reader : inputs::DocumentReaders()) job.readers.push_back(reader);
  job.control = &control;
  inputs::ScanReport report = inputs::ScanInputs(expanded, job);
  outcome.stopped = report.stopped;
  if (report.stopped) return;
  for (const inputs::PartResult& part : report.parts) {
    warnings.insert(warnings.end(), part.warnings.begin(), part.warnings.end());
    if (!part.error) continue;
    try {
      std::rethrow_exception(part.error);
    } catch (const Error& e) {
      failures.push_back(WithSystemReason(e));
    } catch (const std::bad_alloc&) {
      failures.push_back(part.name + ": Out of memory.");
    } catch (const std::exception& e) {
      failures.push_back(part.name + ": " + Error::WithFullStop(e.what()));
    }
  }
  report.list.Sort();
  outcome.count = report.total;
  // The list shows each address once; the CSV file gives their counts.
  found = std::make_shared<ResultList>(report.list.Unique());
  counted = std::make_shared<ResultList>(std::move(report.list));
}

void TForm1::showAddresses(ScanJob& job) {
  model_->setList(job.found);
  LISTA->doItemsLayout();
  addressCounts_ = std::move(job.counted);
  OccurrenceCount = job.outcome.count;
  countPanel_->setText(QStringLiteral("Numero occorrenze estratte : ") +
                       QString::number(OccurrenceCount));
  SALVA->setEnabled(!model_->list()->empty());
  QString message = QStringLiteral("Messaggi : %1 indirizzi distinti").arg(model_->list()->size());
  if (!job.failures.empty()) message += QStringLiteral("; %1 non letti").arg(job.failures.size());
  if (!job.warnings.empty()) {
    message += QStringLiteral("; ") + QString::fromLocal8Bit(job.warnings.front());
    if (job.warnings.size() > 1)
      message += QStringLiteral(" (e altri %1)").arg(job.warnings.size() - 1);
  }
  setScanMessage(message);
  if (job.failures.empty()) return;
  QStringList lines;
  for (std::size_t i = 0; i < job.failures.size() && i < kNamedFailures; ++i) {
    lines << QString::fromLocal8Bit(job.failures[i]);
  }
  if (job.failures.size() > kNamedFailures) {
    lines << QStringLiteral("e altri %1").arg(job.failures.size() - kNamedFailures);
  }
  dialogs_.showError(this, ApplicationTitle(QCoreApplication::applicationFilePath()),
                     lines.join(u'\n'));
}

}  // namespace quav::ui
