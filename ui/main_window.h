// The program's one window: the file, the six scan settings, the five commands, the sorted
// result list and the status bar with the count.
//
// With "Solo indirizzi e-mail validi" ticked the window scans by the address rules instead of the
// six settings, reading its inputs as `quav-scan --addresses -r -z` reads them (mail as mail,
// archives and compressed files opened, folders walked, several files at once), lists each
// distinct address once and saves that list, or a CSV file with the counts, as quav-scan does.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/result_list.h"
#include "engine/scan_settings.h"
#include "ui/dialogs.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QTimer;
class QToolButton;

namespace quav::ui {

class FrameBox;
class ResultModel;
class SpinField;
class StatusPanels;

// The application title: the program file's name without its folder and without everything from
// its first dot on, first letter kept, the rest in lower case ("/opt/QUAV.bin" gives "QUAV" ->
// "Quav"; "quav" stays "quav"). The error box uses it as its caption.
QString ApplicationTitle(const QString& executablePath);

// The bytes the engine sees for a text typed in the window: ASCII as it is, every other character
// as a byte that matches nothing (the loaded text holds only 0x20..0x7A).
std::string EngineBytes(const QString& text);

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  // `dialogs` answers the file dialogs and message boxes and must outlive the window.
  explicit TForm1(Dialogs& dialogs, QWidget* parent = nullptr);
  ~TForm1() override;

  // The widget the controls without a group box are placed in (the window's inside).
  QWidget* clientArea() const { return client_; }
  const QString& programFolder() const { return ProgramFolder; }
  // The selected items of the list, one per line (LF), in list order: what Ctrl+C copies.
  QString selectedItemsText() const;
  // Whether a scan is running (on its worker thread).
  bool scanning() const { return job_ != nullptr; }
  // Whether a save is being written (on its worker thread).
  bool saving() const { return save_ != nullptr; }
  // Whether Ctrl+C is gathering the selected items (on its worker thread) for the clipboard.
  bool copying() const { return copy_ != nullptr; }

 protected:
  // A local file dropped anywhere on the window is chosen as if in the open dialog (the first of
  // several, which the second panel tells); in the address mode every file and folder dropped.
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Stops a running scan without waiting for it (the window goes at once; the worker is waited
  // for when the window is destroyed), and waits for a save being written; the program then ends
  // as usual.
  void closeEvent(QCloseEvent* event) override;
  // Once its frame is known (when shown, or when the desktop has framed it), the window is
  // moved where the whole frame is on the screen.
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  // A new style sheet or style fits the labels again.
  void changeEvent(QEvent* event) override;

 private slots:
  void SBNAVClick();
  void SBEXTClick();
  void SALVAClick();
  void SETDEFClick();
  void EXITClick();
  // The address rules ticked or not: the six settings are greyed while they do not apply.
  void CBINDIRIZZIClick(bool ticked);

 private:
  void FormCreate();
  void createFileBox();
  void createSettingsBox();
  void nameForAssistiveTools();
  void fitFontToLabels();
  void createCommandButtons();
  void createList();
  void createStatusBar();
  void setTabOrderChain();
  void connectCommands();
  void createShortcuts();
  void acceptFileDrops();
  void copySelection();
  void copyEnded();
  // The inputs the next scan reads, as the bytes of their names; EDNF shows them.
  void chooseInputs(std::vector<std::string> names);
  // Where the design puts the window, moved as little as needed to stand whole on its screen.
  void placeOnScreen();
  // While a save is written the commands that would write or replace the list are held.
  void setSaving(bool saving);
  void saveEnded();
  // While a scan runs the commands but leaving are held, the progress is shown and Esc stops it.
  void setScanning(bool scanning);
  void showProgress();
  void stopScan();
  // On the window's thread once the worker is done: shows what the scan found, or why not.
  void scanEnded();
  // Stops a running scan, if any, and waits for its worker.
  void waitForScan();
  // Shows a message of the scan in the second panel; empty: the scan has nothing to say.
  void setScanMessage(const QString& message);
  FileRequest fileRequest(const QStringList& filters, const QString& lastFilter,
                          const QString& lastName) const;
  // Runs a command handler; engine failures end it and are shown in the error box. The one
  // place where exceptions stop, so that none crosses the event loop.
  void guarded(void (TForm1::*handler)());

  Dialogs& dialogs_;
  QWidget* client_ = nullptr;
  FrameBox* GroupBox2 = nullptr;
  QLineEdit* EDNF = nullptr;
  QToolButton* SBNAV = nullptr;
  FrameBox* GroupBox1 = nullptr;
  QLineEdit* EDCERCO = nullptr;
  QLineEdit* EDINI = nullptr;
  SpinField* PBMAXC = nullptr;
  QCheckBox* CBINISPACE = nullptr;
  QCheckBox* CBINDIRIZZI = nullptr;
  QLineEdit* EDFINO = nullptr;
  SpinField* PBMAXA = nullptr;
  QPushButton* SETDEF = nullptr;
  QToolButton* SBEXT = nullptr;
  QToolButton* SALVA = nullptr;
  QToolButton* EXIT = nullptr;
  QListView* LISTA = nullptr;
  StatusPanels* panels_ = nullptr;
  QLabel* countPanel_ = nullptr;
  QLabel* messagePanel_ = nullptr;

  // What outlives a click.
  QString ProgramFolder;
  std::int64_t OccurrenceCount = 0;
  ResultModel* model_ = nullptr;     // holds ResultList, shown in LISTA
  std::vector<std::string> inputs_;  // what the next scan reads, names as bytes
  // The list shown came from the address rules; with it every address and its count, for the
  // CSV file.
  bool listOfAddresses_ = false;
  std::shared_ptr<const ResultList> addressCounts_;
  QString openFilter_;
  QString openAddressFilter_;
  QString openName_;
  QString saveFilter_;
  QString saveName_;
  bool scanMessageShown_ = false;  // the second panel shows what the last scan said
  struct ScanJob;
  // Shows what an address scan found, and the box that lists the inputs it could not read.
  void showAddresses(ScanJob& job);
  std::unique_ptr<ScanJob> job_;   // the running scan, if any
  std::unique_ptr<ScanJob> left_;  // a scan stopped by closing, waited for at the end
  struct SaveJob;
  std::unique_ptr<SaveJob> save_;  // the save being written, if any
  struct CopyJob;
  std::unique_ptr<CopyJob> copy_;  // the copy being gathered, if any
  // Where the keyboard focus was when the scan started, and where disabling the settings put it:
  // the focus goes back after the scan unless the user has moved it meanwhile.
  QPointer<QWidget> focusBeforeScan_;
  std::vector<QWidget*> ruleControls_;  // the six settings and their labels
  bool focusMovedDuringScan_ = false;   // by the user: a click, Tab or a shortcut
  bool placed_ = false;                 // placed on the screen with its frame
  bool refitting_ = false;              // fitting the labels, which changes the style
  QTimer* progressTimer_ = nullptr;
  QAction* stopAction_ = nullptr;  // Esc
};

}  // namespace quav::ui
