// Drives the real window on a large file, as a user would with the buttons: choose, scan, show
// the list, select all and copy, save. Prints the time of each step and the peak memory.
//
// Usage: window_bench FILE RESULT_FILE      (runs on Qt's offscreen platform unless told otherwise)
#include <sys/resource.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QListView>
#include <QToolButton>
#include <cstdio>

#include "ui/main_window.h"

namespace {

// Answers the window's dialogs with the names given on the command line.
class ScriptedDialogs : public quav::ui::Dialogs {
 public:
  ScriptedDialogs(QString input, QString output) : input_(input), output_(output) {}
  std::optional<quav::ui::FileAnswer> openFile(QWidget*, const quav::ui::FileRequest& r) override {
    return quav::ui::FileAnswer{input_, r.selectedFilter};
  }
  std::optional<quav::ui::FileAnswer> saveFile(QWidget*, const quav::ui::FileRequest& r) override {
    return quav::ui::FileAnswer{output_, r.selectedFilter};
  }
  bool confirm(QWidget*, const QString&, const QString&) override { return true; }
  void showError(QWidget*, const QString&, const QString& text) override {
    std::fprintf(stderr, "error box: %s\n", qPrintable(text));
    failed = true;
  }
  bool failed = false;

 private:
  QString input_;
  QString output_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: window_bench FILE RESULT_FILE\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ScriptedDialogs dialogs(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]));
  quav::ui::TForm1 form(dialogs);
  form.show();
  QCoreApplication::processEvents();

  QElapsedTimer timer;
  const auto step = [&](const char* name, auto&& work) {
    timer.start();
    work();
    QCoreApplication::processEvents();  // includes painting the list
    std::printf("%-22s %8.3f s\n", name, static_cast<double>(timer.nsecsElapsed()) / 1e9);
  };
  const auto click = [&](const char* name) { form.findChild<QToolButton*>(name)->click(); };
  auto* list = form.findChild<QListView*>(QStringLiteral("LISTA"));

  step("choose the file", [&] { click("SBNAV"); });
  step("scan and show", [&] { click("SBEXT"); });
  std::printf("%-22s %8d\n", "items listed", list->model()->rowCount());
  step("scroll to the end", [&] { list->scrollToBottom(); });
  step("select all", [&] { list->selectAll(); });
  step("copy the selection",
       [&] { QGuiApplication::clipboard()->setText(form.selectedItemsText()); });
  step("save", [&] { click("SALVA"); });

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%-22s %8ld KiB\n", "peak memory", usage.ru_maxrss);
  return dialogs.failed ? 1 : 0;
}
