// The scan: settings read from the window, the scan run on a worker thread with its progress
// shown and Esc to stop it, and what it found shown when it ends.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <memory>
#include <thread>
#include <utility>

#include "engine/stream_scan.h"
#include "ui/frame_box.h"
#include "ui/main_window.h"
#include "ui/main_window_jobs.h"
#include "ui/result_model.h"
#include "ui/spin_field.h"
#include "ui/status_panels.h"

namespace quav::ui {
namespace {

const QString kMessageCaption = QStringLiteral("Messaggi :");

}  // namespace

void TForm1::ScanJob::run() {
  try {
    if (addresses) {
      scanAddresses();
      return;
    }
    StreamOptions options;
    options.control = &control;
    outcome = ScanFile(inputs.front(), ScanRules(rules), *found, options);
    // Sorted here, so that the window shows millions of items without a pause.
    if (!outcome.stopped) found->Sort();
  } catch (...) {
    error = std::current_exception();
  }
}

void TForm1::SBEXTClick() {
  if (job_) return;
  TScanSettings settings;
  settings.StartChar = CBINISPACE->isChecked() ? std::string(" ") : EngineBytes(EDINI->text());
  settings.Terminators = EngineBytes(EDFINO->text());
  KeyArray keys;
  const ExtKeysResult split = ExtKeys(settings.Terminators, keys);
  setScanMessage(split.truncated
                     ? QStringLiteral("Messaggi : più di 10 parole di fine, usate solo le prime 10")
                     : QString());

  model_->setList(std::make_shared<const ResultList>());
  addressCounts_.reset();

  settings.SearchWord = EngineBytes(EDCERCO->text());
  settings.MaxBack = PBMAXC->value();
  settings.MaxAhead = PBMAXA->value();
  OccurrenceCount = 0;

  auto job = std::make_unique<ScanJob>();
  job->addresses = CBINDIRIZZI->isChecked();
  job->inputs = inputs_;
  if (job->addresses) {
    setScanMessage(QString());
  } else if (inputs_.size() > 1) {
    // Chosen for the address rules: the exact ones read one file.
    setScanMessage(QStringLiteral("Messaggi : letto solo il primo di %1 file").arg(inputs_.size()));
  }
  job->rules = DelimitedRules(settings, keys, split.count);
  ScanJob* running = job.get();
  // The open happens there too: a FIFO without a writer, or a slow device, holds only the worker.
  job->thread = std::thread([this, running] {
    running->run();
    // Posted to the window's thread; dropped if the window is gone by then.
    QMetaObject::invokeMethod(
        this, [this] { guarded(&TForm1::scanEnded); }, Qt::QueuedConnection);
  });
  job_ = std::move(job);
  setScanning(true);
}

void TForm1::setScanning(bool scanning) {
  if (scanning) {
    focusBeforeScan_ = focusWidget();
    focusMovedDuringScan_ = false;
  }
  for (QWidget* command : {static_cast<QWidget*>(SBNAV), static_cast<QWidget*>(SBEXT),
                           static_cast<QWidget*>(SALVA), static_cast<QWidget*>(SETDEF)}) {
    command->setEnabled(!scanning);
  }
  // The settings are shown as the scan read them, greyed, so that nothing typed meanwhile seems
  // to be in use. Greyed as one group, a control in it that had the focus just loses it (a spin
  // field keeps its text as typed), instead of passing it on to the next one as it is greyed.
  GroupBox1->setEnabled(!scanning);
  if (!scanning) {
    // An empty list is never saved: it would replace a file with nothing.
    SALVA->setEnabled(!model_->list()->empty());
    // Back where it was, unless the user put it elsewhere meanwhile.
    if (focusBeforeScan_ && !focusMovedDuringScan_ && focusBeforeScan_->isEnabled()) {
      focusBeforeScan_->setFocus(Qt::OtherFocusReason);
    }
  }
  stopAction_->setEnabled(scanning);
  QProgressBar* bar = panels_->progressBar();
  bar->setRange(0, 0);
  panels_->setProgressVisible(scanning);
  if (scanning) {
    QApplication::setOverrideCursor(Qt::BusyCursor);
    progressTimer_->start();
  } else {
    progressTimer_->stop();
    QApplication::restoreOverrideCursor();
  }
}

void TForm1::showProgress() {
  if (!job_) return;
  const std::uint64_t total = job_->control.Total();
  QProgressBar* bar = panels_->progressBar();
  const std::uint64_t done = job_->control.Consumed();
  // A pipe or a device has no size, and a file read to its end still has its list to sort: the
  // bar then only shows that the scan is alive.
  if (total == 0 || done >= total) {
    bar->setRange(0, 0);
    return;
  }
  constexpr int kSteps = 1000;
  bar->setRange(0, kSteps);
  bar->setValue(static_cast<int>(done * kSteps / total));
}

void TForm1::stopScan() {
  if (job_) job_->control.RequestStop();
}

void TForm1::scanEnded() {
  if (!job_) return;  // already waited for when the window closed
  job_->thread.join();
  const std::unique_ptr<ScanJob> job = std::move(job_);
  setScanning(false);
  // A failed scan leaves the list empty and the count as it was.
  if (job->error) std::rethrow_exception(job->error);
  if (job->outcome.stopped) {
    setScanMessage(QStringLiteral("Messaggi : scansione interrotta"));
    return;
  }
  listOfAddresses_ = job->addresses;
  if (job->addresses) {
    showAddresses(*job);
    return;
  }
  if (job->outcome.shrank) {
    setScanMessage(
        QStringLiteral("Messaggi : il file si è accorciato durante la lettura, elenco parziale"));
  }
  // List, count and SALVA change together, before the next repaint; the view lays the first
  // rows out now rather than at its next turn, which would show the count first.
  model_->setList(std::move(job->found));
  LISTA->doItemsLayout();
  OccurrenceCount = job->outcome.count;
  countPanel_->setText(QStringLiteral("Numero occorrenze estratte : ") +
                       QString::number(OccurrenceCount));
  SALVA->setEnabled(OccurrenceCount >= 1);
}

void TForm1::waitForScan() {
  if (!job_) return;
  job_->control.RequestStop();
  job_->thread.join();
  job_.reset();
  setScanning(false);
}

void TForm1::closeEvent(QCloseEvent* event) {
  // Closing ends the program: a running scan is stopped, and the window goes at once; its
  // worker, which may take a moment to see the stop, is waited for when the window is
  // destroyed, never left running on the window's data. A save is never cut short, and is
  // waited for to its end.
  if (job_) {
    job_->control.RequestStop();
    left_ = std::move(job_);
    setScanning(false);
  }
  if (save_) {
    save_->thread.join();
    guarded(&TForm1::saveEnded);  // a failed save is still told before the window goes
  }
  QMainWindow::closeEvent(event);
}

void TForm1::setScanMessage(const QString& message) {
  // What a scan says is about that scan: the next one replaces it, with the bare caption when it
  // has nothing to say. Other messages, such as where the list was saved, stay.
  if (!message.isEmpty()) {
    messagePanel_->setText(message);
    scanMessageShown_ = true;
  } else if (scanMessageShown_) {
    messagePanel_->setText(kMessageCaption);
    scanMessageShown_ = false;
  }
}

}  // namespace quav::ui
