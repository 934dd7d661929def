// The scan runs on a worker thread: the window stays alive, shows progress, and can stop it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QElapsedTimer>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qt_printers.h"
#include "window_fixture.h"

namespace quav::ui {
namespace {

using quav::testing::WriteFile;
using testing::Editor;
using testing::Window;

// Writes to a FIFO from its own thread as a slow program would: waits for a reader, writes
// `piece` up to `times` times with `pause` between, and keeps the FIFO open until finish(), so
// that the scan reading it runs until the test lets it end. Ends early when destroyed.
class FifoWriter {
 public:
  FifoWriter(const std::string& path, std::string piece, int times, std::chrono::milliseconds pause)
      : path_(path) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that stopped gives EPIPE instead
    thread_ = std::thread([=, this] {
      const int fd = open(path_.c_str(), O_WRONLY);
      if (fd < 0) return;
      std::unique_lock<std::mutex> lock(mutex_);
      for (int i = 0; i < times && !stop_; ++i) {
        lock.unlock();
        const bool wrote = write(fd, piece.data(), piece.size()) >= 0;
        lock.lock();
        if (!wrote) break;
        written_ += static_cast<int>(piece.size());
        // The pace of a slow program. Nothing waits on it: the scan ends only after finish().
        changed_.wait_for(lock, pause, [this] { return stop_; });
      }
      changed_.wait(lock, [this] { return stop_ || finish_; });
      close(fd);
    });
  }
  ~FifoWriter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    // A writer still waiting for a reader is let through by a reader of our own.
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    thread_.join();
    if (fd >= 0) close(fd);
  }
  // Lets the writer close the FIFO once every piece is written, which gives the scan its end.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finish_ = true;
    }
    changed_.notify_all();
  }
  // Bytes written so far: more than none once a reader has opened the FIFO.
  int written() const { return written_; }

 private:
  std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool finish_ = false;
  std::atomic<int> written_{0};
  std::thread thread_;
};

class Scan : public Window {
 protected:
  Scan() { EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0); }

  // Gives a reader still waiting in the FIFO's open() its end of input, so that a scan that did
  // not stop on request ends anyway and the test cannot hang.
  void releaseFifo() {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  // Whether a descriptor of this process refers to the FIFO. With no writer of the test's own,
  // the scan has opened it and waits for input.
  bool fifoOpenHere() {
    struct stat want {};
    if (stat(fifo.c_str(), &want) != 0) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      struct stat st {};
      if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == want.st_dev &&
          st.st_ino == want.st_ino) {
        return true;
      }
    }
    return false;
  }

  // What a person sees while a scan runs; `count` is what the count panel showed before.
  void expectScanning(const QString& count) {
    for (const char* name : {"SBNAV", "SBEXT", "SALVA"}) {
      EXPECT_FALSE(button(name)->isEnabled()) << name;
    }
    EXPECT_FALSE(control<QPushButton>("SETDEF")->isEnabled());
    EXPECT_TRUE(button("EXIT")->isEnabled());
    EXPECT_TRUE(control<QLabel>("SB1Wait")->isVisible());
    EXPECT_EQ(control<QLabel>("SB1Wait")->text(), "Attendi...");
    EXPECT_TRUE(control<QProgressBar>("SB1Progress")->isVisible());
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(countPanel(), count);
  }
  void expectIdle() {
    EXPECT_FALSE(form.scanning());
    EXPECT_TRUE(button("SBEXT")->isEnabled());
    EXPECT_TRUE(button("SBNAV")->isEnabled());
    EXPECT_TRUE(control<QPushButton>("SETDEF")->isEnabled());
    EXPECT_FALSE(control<QProgressBar>("SB1Progress")->isVisible());
    EXPECT_FALSE(control<QLabel>("SB1Wait")->isVisible());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }

  const std::string fifo = dir / "fifo";
};

// Counts the paint events of one widget.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
};

TEST_F(Scan, RunsInTheBackgroundWithProgressAndOnlyLeavingAllowed) {
  WriteFile(mail, " a@b.com\n");
  choose(mail);
  scan();
  ASSERT_EQ(countPanel(), "Numero occorrenze estratte : 1");

  choose(fifo);
  FifoWriter writer(fifo, " x@y.com w@z.com", 12, std::chrono::milliseconds(50));
  PaintCounter paints(control<QProgressBar>("SB1Progress"));
  clickOn("SBEXT");
  ASSERT_TRUE(form.scanning());
  expectScanning("Numero occorrenze estratte : 1");
  // A pipe has no size: the bar only shows that the scan is alive.
  EXPECT_EQ(control<QProgressBar>("SB1Progress")->maximum(), 0);

  // Nothing that would change the input, the settings or the list gets through meanwhile.
  QTest::keyClick(&form, Qt::Key_F5);
  QTest::keyClick(&form, Qt::Key_O, Qt::ControlModifier);
  QTest::keyClick(&form, Qt::Key_S, Qt::ControlModifier);
  clickOn("SETDEF");
  clickOn("SBNAV");
  EXPECT_EQ(dialogs.openRequests.size(), 2u);
  EXPECT_TRUE(dialogs.saveRequests.empty());
  // The window keeps drawing itself while the scan runs.
  EXPECT_TRUE(QTest::qWaitFor([&] { return paints.count >= 3; }, 10000)) << paints.count;
  EXPECT_TRUE(form.scanning());
  expectScanning("Numero occorrenze estratte : 1");

  writer.finish();
  ASSERT_TRUE(scanEnds());
  expectIdle();
  EXPECT_EQ(writer.written(), 12 * 16);
  EXPECT_EQ(countPanel(), "Numero occorrenze estratte : 24");
  EXPECT_EQ(listed().size(), 24u);
  EXPECT_TRUE(button("SALVA")->isEnabled());
  EXPECT_EQ(messagePanel(), "Messaggi :");
}

TEST_F(Scan, TheSettingsStayAsTheScanReadThemAndTheFocusComesBack) {
  choose(fifo);
  FifoWriter writer(fifo, " x@y.com", 10, std::chrono::milliseconds(50));
  typeInto("PBMAXC", "500");  // beyond the bounds, and the focus still there
  QTest::keyClick(&form, Qt::Key_F5);
  ASSERT_TRUE(form.scanning());
  const char* settings[] = {"EDCERCO", "EDINI", "EDFINO", "PBMAXC", "CBINISPACE", "PBMAXA"};
  for (const char* name : settings) EXPECT_FALSE(control(name)->isEnabled()) << name;
  // The field let go of the focus without pulling the number in: it shows what the scan read.
  EXPECT_EQ(Editor(spin("PBMAXC"))->text(), "500");
  clickOn("CBINISPACE");
  typeInto("EDFINO", ".xyz");
  typeInto("PBMAXA", "7");
  EXPECT_TRUE(control<QCheckBox>("CBINISPACE")->isChecked());
  EXPECT_EQ(edit("EDFINO")->text(), ".com;.net;.it;.org");
  EXPECT_EQ(Editor(spin("PBMAXA"))->text(), "30");

  writer.finish();
  ASSERT_TRUE(scanEnds());
  for (const char* name : settings) EXPECT_TRUE(control(name)->isEnabled()) << name;
  EXPECT_EQ(QApplication::focusWidget(), spin("PBMAXC"));
  EXPECT_EQ(Editor(spin("PBMAXC"))->text(), "500");
}

TEST_F(Scan, EscStopsItAndTheListStaysEmpty) {
  const std::string none = dir / "none.txt";
  WriteFile(mail, " a@b.com c@d.com\n");
  WriteFile(none, "nothing\n");
  const struct {
    const char* focus;   // where the focus is when Esc is pressed
    std::string before;  // the file scanned before
    const char* count;   // and the count it left
    bool salva;          // an empty list is never saved
    bool addresses;      // scanned by the address rules
  } rows[] = {
      {"EDCERCO", mail, "2", false, false},
      {"PBMAXC", none, "0", false, false},
      {"LISTA", mail, "2", false, false},
      {"LISTA", mail, "2", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.focus) + (row.addresses ? ", addresses" : ""));
    control<QCheckBox>("CBINDIRIZZI")->setChecked(row.addresses);
    choose(row.before);
    scan();
    const QString count = QStringLiteral("Numero occorrenze estratte : ") + row.count;
    choose(fifo);
    FifoWriter writer(fifo, " x@y.com", 30, std::chrono::milliseconds(50));
    clickOn("SBEXT");
    clickOn(row.focus);
    // Esc comes while the scan reads what the writer gives it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return writer.written() > 0; }, 10000));
    ASSERT_TRUE(form.scanning());
    expectScanning(count);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // The writer stays, silent: the stop must be seen while the FIFO gives nothing, in the
    // address mode too, where a FIFO is read as an archive might be.
    EXPECT_TRUE(scanEnds());
    expectIdle();
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(countPanel(), count);
    EXPECT_EQ(button("SALVA")->isEnabled(), row.salva);
    EXPECT_EQ(messagePanel(), "Messaggi : scansione interrotta");
  }
  // The next scan that has nothing to say takes the message away.
  control<QCheckBox>("CBINDIRIZZI")->setChecked(false);
  choose(mail);
  scan();
  EXPECT_EQ(messagePanel(), "Messaggi :");
  EXPECT_EQ(listed().size(), 2u);
}

TEST_F(Scan, EscStopsTheWaitForAFifoWithNoWriter) {
  choose(fifo);
  clickOn("SBEXT");
  // Esc comes once the scan has opened the FIFO and waits for a writer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return fifoOpenHere(); }, 10000));
  ASSERT_TRUE(form.scanning());
  expectScanning("Numero occorrenze estratte :");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  // The engine ends a wait for input within 100 ms of a stop request; no writer ever comes.
  const bool stopped = scanEnds();
  if (!stopped) releaseFifo();
  EXPECT_TRUE(stopped) << "the scan was still waiting for a writer 10 s after Esc";
  ASSERT_TRUE(scanEnds());
  expectIdle();
  EXPECT_EQ(messagePanel(), "Messaggi : scansione interrotta");
  EXPECT_TRUE(dialogs.errors.empty());
}

TEST_F(Scan, ClosingTheWindowStopsItWithoutAQuestion) {
  choose(fifo);
  FifoWriter writer(fifo, " x@y.com", 40, std::chrono::milliseconds(50));
  clickOn("SBEXT");
  // The scan is reading what the writer gives it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return writer.written() > 0; }, 10000));
  ASSERT_TRUE(form.scanning());
  form.close();  // the title bar's close button
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(form.scanning());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(dialogs.questions.empty());
  EXPECT_TRUE(dialogs.errors.empty());
}

TEST_F(Scan, LeavingByTheExitCommandStopsIt) {
  choose(fifo);
  FifoWriter writer(fifo, " x@y.com", 40, std::chrono::milliseconds(50));
  clickOn("SBEXT");
  // The scan is reading what the writer gives it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return writer.written() > 0; }, 10000));
  dialogs.confirmAnswers = {false, true};
  clickOn("EXIT");
  EXPECT_TRUE(form.scanning());  // No: the scan goes on
  expectScanning("Numero occorrenze estratte :");
  clickOn("EXIT");
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(form.scanning());
  EXPECT_EQ(dialogs.questions.size(), 2u);
}

TEST_F(Scan, NarrowedWhileItRunsTheStatusPartsNeverOverlap) {
  choose(fifo);
  FifoWriter writer(fifo, " x@y.com", 10, std::chrono::milliseconds(50));
  typeInto("EDFINO", "1;2;3;4;5;6;7;8;9;10;.com");  // a long message in the second panel
  clickOn("SBEXT");
  ASSERT_TRUE(form.scanning());
  auto* count = control<QLabel>("SB1Panel0");
  auto* message = control<QLabel>("SB1Panel1");
  auto* wait = control<QLabel>("SB1Wait");
  auto* bar = control<QProgressBar>("SB1Progress");
  for (const int width : {574, 400, 380, 330, 260, 120}) {
    SCOPED_TRACE(width);
    form.resize(width, form.height());
    QCoreApplication::processEvents();
    EXPECT_EQ(count->geometry(), QRect(0, 0, 200, count->height()));
    EXPECT_GT(wait->x(), count->geometry().right());
    EXPECT_GT(bar->x(), wait->geometry().right());
    EXPECT_TRUE(message->geometry().isEmpty() || message->geometry().right() < wait->x());
    EXPECT_EQ(wait->width(), wait->sizeHint().width());
    // The bar gives way rather than run past the window's edge.
    EXPECT_TRUE(bar->width() == 0 || bar->geometry().right() < bar->parentWidget()->width());
    EXPECT_EQ(bar->width() == 0, bar->parentWidget()->width() <= bar->x());
    // A message cut short ends in "..." and is there whole in the panel's tooltip.
    message->repaint();
    const bool cut = message->fontMetrics().horizontalAdvance(message->text()) >
                     message->contentsRect().width() - message->indent();
    EXPECT_EQ(message->toolTip(), cut ? message->text() : QString());
  }
  EXPECT_FALSE(control<QLabel>("SB1Panel1")->toolTip().isEmpty());  // cut at the narrowest
  writer.finish();
  EXPECT_TRUE(scanEnds());
}

TEST_F(Scan, AFailedOneShowsTheErrorBoxAndGivesTheCommandsBack) {
  WriteFile(mail, " a@b.com\n");
  choose(mail);
  scan();
  choose(dir / "missing.txt");
  scan();
  ASSERT_EQ(dialogs.errors.size(), 1u);
  EXPECT_EQ(dialogs.errors[0].text, "File not found.");
  expectIdle();
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(countPanel(), "Numero occorrenze estratte : 1");
  EXPECT_FALSE(button("SALVA")->isEnabled());
}

// What the count panel, the list and SALVA showed each time one of them was drawn.
class Frames : public QObject {
 public:
  struct Frame {
    QString count;
    int listRange;  // the list's scroll range: rows laid out beyond one screenful
    bool salva;
  };
  Frames(QLabel* count, QListView* list, QWidget* salva)
      : count_(count), list_(list), salva_(salva) {
    for (QWidget* w : {static_cast<QWidget*>(count), list->viewport(), salva}) {
      w->installEventFilter(this);
    }
  }
  std::vector<Frame> frames;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      frames.push_back(
          {count_->text(), list_->verticalScrollBar()->maximum(), salva_->isEnabled()});
    }
    return false;
  }

 private:
  QLabel* count_;
  QListView* list_;
  QWidget* salva_;
};

TEST_F(Scan, AFinishedOneShowsListCountAndSaveInTheSameRepaint) {
  WriteFile(mail, "nothing\n");
  choose(mail);
  scan();
  ASSERT_FALSE(button("SALVA")->isEnabled());
  std::string many;
  for (int i = 0; i < 5000; ++i) many += " u" + std::to_string(i) + "@x.com";
  const std::string big = dir / "big.txt";
  WriteFile(big, many);
  choose(big);
  QApplication::processEvents();
  Frames seen(control<QLabel>("SB1Panel0"), control<QListView>("LISTA"), button("SALVA"));
  scan();
  const QString after = "Numero occorrenze estratte : 5000";
  // The window has drawn what the scan found.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return std::any_of(seen.frames.begin(), seen.frames.end(),
                           [&](const Frames::Frame& f) { return f.count == after; });
      },
      10000));
  ASSERT_EQ(listed().size(), 5000u);
  const int range = control<QListView>("LISTA")->verticalScrollBar()->maximum();
  ASSERT_GT(range, 0);
  ASSERT_FALSE(seen.frames.empty());
  EXPECT_EQ(seen.frames.back().count, after);
  for (const auto& f : seen.frames) {
    const bool newCount = f.count == after;
    EXPECT_EQ(f.listRange == range, newCount) << f.count.toStdString() << " " << f.listRange;
    EXPECT_EQ(f.salva, newCount) << f.count.toStdString();
  }
}

TEST_F(Scan, TheFocusComesBackUnlessTheUserMovedIt) {
  const struct {
    const char* name;
    bool toList;  // the user clicks the list during the scan; else goes to another window and back
    const char* focusAfter;
  } rows[] = {
      {"another window and back", false, "EDFINO"},
      {"a click on the list", true, "LISTA"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    choose(fifo);
    FifoWriter writer(fifo, " x@y.com", 8, std::chrono::milliseconds(50));
    typeInto("EDFINO", ".com");
    QTest::keyClick(&form, Qt::Key_F5);
    ASSERT_TRUE(form.scanning());
    if (row.toList) {
      clickOn("LISTA");
    } else {
      QWidget other;
      other.show();
      QApplication::setActiveWindow(&other);
      ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
      QApplication::setActiveWindow(&form);
      ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    }
    writer.finish();
    ASSERT_TRUE(scanEnds());
    EXPECT_EQ(QApplication::focusWidget(), control(row.focusAfter));
  }
}

// Tells another thread that a widget was asked to close, before the widget handles it.
class CloseSeen : public QObject {
 public:
  explicit CloseSeen(QWidget* widget) {
    asked = told_.get_future();
    widget->installEventFilter(this);
  }
  std::future<void> asked;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close && !done_) {
      done_ = true;
      told_.set_value();
    }
    return false;
  }

 private:
  std::promise<void> told_;
  bool done_ = false;
};

TEST_F(Scan, ASaveRunsOnAWorkerAndNothingCutsItShort) {
  WriteFile(mail, " b@x.com a@x.com b@x.com\n");
  choose(mail);
  scan();
  // A save into a FIFO waits for a reader: meanwhile the window is alive and shows it saves.
  const std::string pipe = dir / "pipe.txt";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  dialogs.saveAnswers.push_back(FileAnswer{QString::fromStdString(pipe), "Testo (*.txt)"});
  clickOn("SALVA");
  ASSERT_TRUE(form.saving());
  PaintCounter paints(control<QListView>("LISTA")->viewport());
  control<QListView>("LISTA")->viewport()->update();
  EXPECT_TRUE(QTest::qWaitFor([&] { return paints.count > 0; }, 10000));
  EXPECT_FALSE(button("SALVA")->isEnabled());
  EXPECT_FALSE(button("SBEXT")->isEnabled());
  EXPECT_TRUE(control<QProgressBar>("SB1Progress")->isVisible());
  EXPECT_TRUE(control<QLabel>("SB1Wait")->isVisible());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);  // does not stop a save
  QTest::keyClick(&form, Qt::Key_S, Qt::ControlModifier);        // nor starts a second one
  EXPECT_TRUE(form.saving());
  EXPECT_EQ(dialogs.saveRequests.size(), 1u);

  // Closing the window waits for the save to end; the reader gets the whole list. It opens the
  // FIFO only once the window is asked to close, so the save cannot end before.
  CloseSeen closing(&form);
  std::string read;
  std::thread reader([&] {
    closing.asked.wait_for(std::chrono::seconds(10));  // bounded, so a failing test still ends
    const int fd = open(pipe.c_str(), O_RDONLY);
    char buffer[256];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) read.append(buffer, n);
    if (fd >= 0) close(fd);
  });
  form.close();
  reader.join();
  EXPECT_FALSE(form.saving());
  EXPECT_EQ(read, "a@x.com\r\nb@x.com\r\nb@x.com\r\n");
  EXPECT_EQ(messagePanel().toStdString(), "Dati salvati nel file " + pipe);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_TRUE(dialogs.errors.empty());
}

}  // namespace
}  // namespace quav::ui
