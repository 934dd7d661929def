// Drives the real window on a large file, as a user would with the buttons: choose, scan, show
// the list, select all and copy, save. Prints the time of each step, how long the window went
// without a repaint during the scan, and the peak memory.
//
// Usage: window_bench FILE RESULT_FILE      (runs on Qt's offscreen platform unless told otherwise)
#include <sys/resource.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QListView>
#include <QMimeData>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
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

// The longest time between two paints of any widget of the window while the scan runs and its
// result is first shown, and between two ticks of a short timer until the list is laid out (how
// long the window's thread was held at a time).
class GapMeter : public QObject {
 public:
  explicit GapMeter(QWidget* window) : window_(window) {
    QApplication::instance()->installEventFilter(this);
    tick_.setInterval(10);
    connect(&tick_, &QTimer::timeout, this, [this] { note(lastTick_, longestTick_); });
  }
  void start() {
    clock_.start();
    lastPaint_ = lastTick_ = 0;
    longestPaint_ = longestTick_ = 0;
    paints_ = true;
    tick_.start();
  }
  void stopPaints() { paints_ = false; }
  void stop() {
    paints_ = false;
    tick_.stop();
  }
  double longestPaintGap() const { return static_cast<double>(longestPaint_) / 1e9; }
  double longestTickGap() const { return static_cast<double>(longestTick_) / 1e9; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (paints_ && event->type() == QEvent::Paint) {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget != nullptr && widget->window() == window_) note(lastPaint_, longestPaint_);
    }
    return false;
  }

 private:
  void note(qint64& last, qint64& longest) {
    const qint64 now = clock_.nsecsElapsed();
    longest = std::max(longest, now - last);
    last = now;
  }

  QWidget* window_;
  QTimer tick_;
  QElapsedTimer clock_;
  bool paints_ = false;
  qint64 lastPaint_ = 0;
  qint64 lastTick_ = 0;
  qint64 longestPaint_ = 0;
  qint64 longestTick_ = 0;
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
  GapMeter gaps(&form);

  // The list lays its rows out a batch at a time after the first screenful; it is done when the
  // scroll range reaches the last row (the bar scrolls by whole rows).
  const auto laidOut = [&] {
    const int rows = list->model()->rowCount();
    const int visible = list->viewport()->height() / std::max(1, list->sizeHintForRow(0));
    return rows == 0 || list->verticalScrollBar()->maximum() >= rows - visible;
  };

  step("choose the file", [&] { click("SBNAV"); });
  gaps.start();
  step("scan and show", [&] {
    click("SBEXT");
    while (form.scanning()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  });
  gaps.stopPaints();
  step("whole list laid out", [&] {
    while (!laidOut()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  });
  gaps.stop();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const long scanPeak = usage.ru_maxrss;
  std::printf("%-22s %8d\n", "items listed", list->model()->rowCount());
  std::printf("%-22s %8.3f s\n", "longest repaint gap", gaps.longestPaintGap());  // scan and show
  std::printf("%-22s %8.3f s\n", "longest busy spell", gaps.longestTickGap());    // until laid out
  step("scroll to the end", [&] { list->scrollToBottom(); });
  step("select all", [&] { list->selectAll(); });
  // Ctrl+C as the list's own action does it: the text is gathered on a worker while the window
  // goes on; the longest spell the window's thread was held meanwhile is what the user feels.
  rusage beforeCopy{};
  getrusage(RUSAGE_SELF, &beforeCopy);
  gaps.start();
  step("copy the selection", [&] {
    for (QAction* action : list->actions()) {
      if (action->shortcut() == QKeySequence::Copy) action->trigger();
    }
    while (form.copying()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  });
  gaps.stop();
  std::printf("%-22s %8.3f s\n", "longest busy, copying", gaps.longestTickGap());
  const qsizetype copied = QGuiApplication::clipboard()->mimeData()->data("text/plain").size();
  rusage afterCopy{};
  getrusage(RUSAGE_SELF, &afterCopy);
  std::printf("%-22s %8lld KiB, peak grew %ld KiB\n", "copied text",
              static_cast<long long>(copied / 1024), afterCopy.ru_maxrss - beforeCopy.ru_maxrss);
  step("save", [&] {
    click("SALVA");
    while (form.saving()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  });

  getrusage(RUSAGE_SELF, &usage);
  std::printf("%-22s %8ld KiB\n", "peak memory, scan", scanPeak);
  std::printf("%-22s %8ld KiB\n", "peak memory, all", usage.ru_maxrss);
  return dialogs.failed ? 1 : 0;
}
