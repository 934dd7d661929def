// What the files of the window share: the work it hands to its worker threads (a scan, a save,
// a copy of the selection), each owned by the window, which waits for its thread before letting
// it go, and the bytes of a file name the user chose.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/result_list.h"
#include "engine/scan_settings.h"
#include "engine/scan_types.h"
#include "ui/main_window.h"

namespace quav::ui {

// One scan on the worker thread: its own copies of everything it reads, and what it gives back.
// The window owns it and waits for the thread before letting it go.
struct TForm1::ScanJob {
  bool addresses = false;
  std::vector<std::string> inputs;  // the address rules read them all, the exact ones the first
  DelimitedRules rules;             // the exact rules, as the settings were when it started
  ScanControl control;
  std::shared_ptr<ResultList> found = std::make_shared<ResultList>();  // what the list shows
  std::shared_ptr<ResultList> counted;  // the address rules: every address, with its count
  ScanOutcome outcome;
  std::vector<std::string> failures;  // the address rules: inputs not read, and why
  std::vector<std::string> warnings;  // and what was said of those read
  std::exception_ptr error;
  std::thread thread;

  // Runs on the worker thread; a failure is kept in `error`.
  void run();
  // As `quav-scan --addresses -r -z` reads its inputs: folders walked, archives and compressed
  // files opened, mail read as mail, documents as their text. An input that cannot be read is
  // told and the others count.
  void scanAddresses();
};

// One save on the worker thread: the list it writes, shared with the window, which may show
// another one meanwhile.
struct TForm1::SaveJob {
  std::shared_ptr<const ResultList> list;
  std::shared_ptr<const ResultList> counts;  // set: the CSV file of these, not the list
  std::string fileName;
  QString shownName;
  std::exception_ptr error;
  std::thread thread;
};

// Ctrl+C on the worker thread: the selected rows of the list it began with, gathered as bytes
// for the clipboard.
struct TForm1::CopyJob {
  std::shared_ptr<const ResultList> list;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;  // first and last, in list order
  QByteArray text;
  std::exception_ptr error;
  std::thread thread;
};

// The bytes of the name of a file the user chose. A name that is not valid UTF-8 reaches the
// window with U+FFFD for each byte it could not decode: its folder is then looked through for
// the entry whose name reads the same, so that the file itself is read.
std::string LocalName(const QString& name);

}  // namespace quav::ui
