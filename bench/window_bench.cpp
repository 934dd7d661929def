// Drives the real window on a large file, as a user would, with mouse clicks on the buttons and
// keys in the list: choose, scan, show the list, select all and copy, save. Prints the time of
// each step, how far apart the count, the list's rows and an enabled SALVA were first painted,
// how long the window went without a repaint during the scan, the copy and the save, and the
// peak memory.
//
// Usage: window_bench [--addresses] FILE RESULT_FILE
//   (runs on Qt's offscreen platform unless told otherwise; QT_QPA_PLATFORM=xcb under Xvfb for a
//   real display). --addresses ticks "Solo indirizzi e-mail validi" with a click first, so that
//   the scan reads FILE by the address rules; "scan and show" is then the time from the click on
//   ESTRAI DATI to the list shown, to set beside `quav-scan --addresses -u -o`.
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QListView>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cstdio>
#include <string_view>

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
    connect(&tick_, &QTimer::timeout, this, [this] {
      // How much of the longest spell the window's thread spent on a processor: on a busy
      // machine the rest is the time it waited for one.
      const qint64 cpu = ThreadCpu();
      const qint64 before = longestTick_;
      const qint64 was = lastTick_;
      note(lastTick_, longestTick_);
      if (longestTick_ != before || was == 0) longestTickCpu_ = cpu - lastCpu_;
      lastCpu_ = cpu;
    });
  }
  void start() {
    clock_.start();
    lastPaint_ = lastTick_ = 0;
    longestPaint_ = longestTick_ = 0;
    longestTickCpu_ = 0;
    lastCpu_ = ThreadCpu();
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
  double longestTickCpu() const { return static_cast<double>(longestTickCpu_) / 1e9; }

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
  qint64 longestTickCpu_ = 0;
  qint64 lastCpu_ = 0;
  static qint64 ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<qint64>(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
};

// In which repaint of the window (one pass over what changed, on each update request) the new
// count, the list's rows and an enabled SALVA were each first painted after the scan began.
class FirstFrames : public QObject {
 public:
  FirstFrames(QWidget* window, QLabel* count, QListView* list, QWidget* salva)
      : window_(window), count_(count), list_(list), salva_(salva) {
    for (QWidget* w : {window, static_cast<QWidget*>(count), list->viewport(), salva}) {
      w->installEventFilter(this);
    }
  }
  long repaintOfCount() const { return countIn_; }
  // Whether all three came in one repaint.
  bool together() const { return countIn_ > 0 && countIn_ == listIn_ && listIn_ == salvaIn_; }
  void start(const QString& countBefore) {
    before_ = countBefore;
    clock_.start();
    countAt_ = listAt_ = salvaAt_ = -1;
    repaint_ = 1;
    countIn_ = listIn_ = salvaIn_ = 0;
  }
  // The largest difference between the three first paints, in seconds; -1 if one never came.
  double spread() const {
    if (countAt_ < 0 || listAt_ < 0 || salvaAt_ < 0) return -1;
    const qint64 first = std::min({countAt_, listAt_, salvaAt_});
    const qint64 last = std::max({countAt_, listAt_, salvaAt_});
    return static_cast<double>(last - first) / 1e9;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!clock_.isValid()) return false;
    if (watched == window_ && event->type() == QEvent::UpdateRequest) ++repaint_;
    if (event->type() != QEvent::Paint) return false;
    const qint64 now = clock_.nsecsElapsed();
    if (watched == count_ && countAt_ < 0 && count_->text() != before_) {
      countAt_ = now;
      countIn_ = repaint_;
    }
    if (watched == list_->viewport() && listAt_ < 0 && list_->model()->rowCount() > 0) {
      listAt_ = now;
      listIn_ = repaint_;
    }
    if (watched == salva_ && salvaAt_ < 0 && salva_->isEnabled()) {
      salvaAt_ = now;
      salvaIn_ = repaint_;
    }
    return false;
  }

 private:
  QWidget* window_;
  QLabel* count_;
  QListView* list_;
  QWidget* salva_;
  QString before_;
  long repaint_ = 0;
  long countIn_ = 0;
  long listIn_ = 0;
  long salvaIn_ = 0;
  QElapsedTimer clock_;
  qint64 countAt_ = -1;
  qint64 listAt_ = -1;
  qint64 salvaAt_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const bool addresses = argc == 4 && std::string_view(argv[1]) == "--addresses";
  if (argc != 3 && !addresses) {
    std::fprintf(stderr, "usage: window_bench [--addresses] FILE RESULT_FILE\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int first = addresses ? 2 : 1;
  ScriptedDialogs dialogs(QString::fromLocal8Bit(argv[first]),
                          QString::fromLocal8Bit(argv[first + 1]));
  quav::ui::TForm1 form(dialogs);
  form.show();
  QCoreApplication::processEvents();
  if (addresses) {
    auto* box = form.findChild<QCheckBox*>(QStringLiteral("CBINDIRIZZI"));
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(6, box->height() / 2));
    if (!box->isChecked()) {
      std::fprintf(stderr, "window_bench: the address check box did not tick\n");
      return 1;
    }
  }

  QElapsedTimer timer;
  const auto step = [&](const char* name, auto&& work) {
    timer.start();
    work();
    QCoreApplication::processEvents();  // includes painting the list
    std::printf("%-22s %8.3f s\n", name, static_cast<double>(timer.nsecsElapsed()) / 1e9);
  };
  const auto click = [&](const char* name) {
    QTest::mouseClick(form.findChild<QToolButton*>(name), Qt::LeftButton);
  };
  auto* list = form.findChild<QListView*>(QStringLiteral("LISTA"));
  auto* count = form.findChild<QLabel*>(QStringLiteral("SB1Panel0"));
  GapMeter gaps(&form);
  FirstFrames firstFrames(&form, count, list,
                          form.findChild<QToolButton*>(QStringLiteral("SALVA")));

  // The list lays its rows out a batch at a time after the first screenful; it is done when the
  // scroll range reaches the last row (the bar scrolls by whole rows).
  const auto laidOut = [&] {
    const int rows = list->model()->rowCount();
    const int visible = list->viewport()->height() / std::max(1, list->sizeHintForRow(0));
    return rows == 0 || list->verticalScrollBar()->maximum() >= rows - visible;
  };

  step("choose the file", [&] { click("SBNAV"); });
  gaps.start();
  firstFrames.start(count->text());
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
  std::printf("%-22s %8.3f s, %s (repaint %ld since the click)\n", "count, list, SALVA",
              firstFrames.spread(),
              firstFrames.together() ? "in one repaint" : "NOT in one repaint",
              firstFrames.repaintOfCount());
  std::printf("%-22s %8.3f s\n", "longest repaint gap", gaps.longestPaintGap());  // scan and show
  std::printf("%-22s %8.3f s (on a processor %.3f s)\n", "longest busy spell",
              gaps.longestTickGap(),
              gaps.longestTickCpu());  // until laid out
  step("scroll to the end", [&] { list->scrollToBottom(); });
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 5));
  step("select all", [&] { QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier); });
  // Ctrl+C: the text is gathered on a worker while the window goes on; the longest spell the
  // window's thread was held meanwhile is what the user feels.
  rusage beforeCopy{};
  getrusage(RUSAGE_SELF, &beforeCopy);
  gaps.start();
  step("copy the selection", [&] {
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    while (form.copying()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  });
  gaps.stop();
  std::printf("%-22s %8.3f s (on a processor %.3f s)\n", "longest busy, copying",
              gaps.longestTickGap(), gaps.longestTickCpu());
  const qsizetype copied = QGuiApplication::clipboard()->mimeData()->data("text/plain").size();
  rusage afterCopy{};
  getrusage(RUSAGE_SELF, &afterCopy);
  std::printf("%-22s %8lld KiB, peak grew %ld KiB\n", "copied text",
              static_cast<long long>(copied / 1024), afterCopy.ru_maxrss - beforeCopy.ru_maxrss);
  gaps.start();
  step("save", [&] {
    click("SALVA");
    while (form.saving()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  });
  gaps.stop();
  std::printf("%-22s %8.3f s (on a processor %.3f s)\n", "longest busy, saving",
              gaps.longestTickGap(), gaps.longestTickCpu());

  getrusage(RUSAGE_SELF, &usage);
  std::printf("%-22s %8ld KiB\n", "peak memory, scan", scanPeak);
  std::printf("%-22s %8ld KiB\n", "peak memory, all", usage.ru_maxrss);
  // Closing a second into a scan: how long the close held the window, which goes at once; the
  // worker, told to stop, is waited for when the window is destroyed.
  click("SBEXT");
  QTest::qWait(1000);
  const bool stillScanning = form.scanning();
  timer.start();
  form.close();
  std::printf("%-22s %8.3f s (the scan %s)\n", "close, 1 s into a scan",
              static_cast<double>(timer.nsecsElapsed()) / 1e9,
              stillScanning ? "was running" : "had ended");
  return dialogs.failed ? 1 : 0;
}
