// Saving the list: the file chosen in the save dialog, written on a worker thread as quav-scan
// writes it, and the second panel told where it went.
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QStringList>
#include <QToolButton>
#include <memory>
#include <thread>
#include <utility>

#include "engine/file_save.h"
#include "engine/list_formats.h"
#include "ui/main_window.h"
#include "ui/main_window_jobs.h"
#include "ui/result_model.h"
#include "ui/status_panels.h"

namespace quav::ui {
namespace {

const QStringList kSaveFilters = {QStringLiteral("Testo (*.txt)"),
                                  QStringLiteral("Tutti i Files (*)")};
const QString kCsvFilter = QStringLiteral("CSV con conteggi (*.csv)");
const QStringList kAddressSaveFilters = {QStringLiteral("Testo (*.txt)"), kCsvFilter,
                                         QStringLiteral("Tutti i Files (*)")};

// Adds `extension` to a name whose last part has none, as the save dialog does.
QString WithDefaultExtension(const QString& fileName, const QString& extension) {
  return QFileInfo(fileName).fileName().contains(u'.') ? fileName : fileName + extension;
}

}  // namespace

void TForm1::SALVAClick() {
  if (save_) return;
  // An empty list never replaces a file (SALVA is disabled then; Ctrl+S too).
  if (model_->list()->empty()) return;
  // A list of addresses may also be saved as a CSV file with their counts.
  const QStringList& filters = listOfAddresses_ ? kAddressSaveFilters : kSaveFilters;
  const QString last = filters.contains(saveFilter_) ? saveFilter_ : QString();
  const auto answer = dialogs_.saveFile(this, fileRequest(filters, last, saveName_));
  if (!answer) return;
  saveFilter_ = answer->selectedFilter;
  const bool csv = listOfAddresses_ && answer->selectedFilter == kCsvFilter && addressCounts_;
  const QString fileName =
      WithDefaultExtension(answer->fileName, csv ? QStringLiteral(".csv") : QStringLiteral(".txt"));
  saveName_ = fileName;
  // Written and flushed on a worker: the window goes on drawing, and shows that it saves.
  auto job = std::make_unique<SaveJob>();
  job->list = model_->list();
  if (csv) job->counts = addressCounts_;
  job->fileName = LocalName(fileName);
  job->shownName = fileName;
  SaveJob* running = job.get();
  job->thread = std::thread([this, running] {
    try {
      // Both as quav-scan writes them: the list as -u -o does, the counts as --csv -o does.
      if (running->counts) {
        const ResultList& counts = *running->counts;
        SaveFile(running->fileName, [&counts](const ContentWriter& write) {
          return WriteList(counts, ListFormat::kCsv, write);
        });
      } else {
        running->list->SaveToFile(running->fileName);
      }
    } catch (...) {
      running->error = std::current_exception();
    }
    QMetaObject::invokeMethod(
        this, [this] { guarded(&TForm1::saveEnded); }, Qt::QueuedConnection);
  });
  save_ = std::move(job);
  setSaving(true);
}

void TForm1::setSaving(bool saving) {
  // A scan would replace the list being saved, a second save would write it twice.
  SBEXT->setEnabled(!saving && !inputs_.empty());
  SALVA->setEnabled(!saving && !model_->list()->empty());
  panels_->progressBar()->setRange(0, 0);
  panels_->setProgressVisible(saving);
  if (saving) {
    QApplication::setOverrideCursor(Qt::BusyCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

void TForm1::saveEnded() {
  if (!save_) return;
  if (save_->thread.joinable()) save_->thread.join();
  const std::unique_ptr<SaveJob> job = std::move(save_);
  setSaving(false);
  // A failed save leaves the second panel as it was.
  if (job->error) std::rethrow_exception(job->error);
  messagePanel_->setText(QStringLiteral("Dati salvati nel file ") + job->shownName);
  scanMessageShown_ = false;
}

}  // namespace quav::ui
