// The real dialogs, answered by key presses and clicks as a user would.
#include "ui/dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <functional>

#include "qt_printers.h"
#include "test_support.h"

namespace quav::ui {
namespace {

using quav::testing::TempDir;
using quav::testing::WriteFile;

// Every test here opens modal boxes that only the test's own timers answer. If an assertion
// fails before the answer, this closes whatever box is left, so that the run goes on and fails
// instead of waiting for ever.
class DialogTest : public ::testing::Test {
 protected:
  DialogTest() {
    fallback_.setInterval(5000);
    QObject::connect(&fallback_, &QTimer::timeout, [] {
      while (QWidget* box = QApplication::activeModalWidget()) {
        ADD_FAILURE() << "a modal box was left open: " << box->windowTitle().toStdString();
        box->close();
        QCoreApplication::processEvents();
      }
    });
    fallback_.start();
  }

 private:
  QTimer fallback_;
};

// Runs `act` on the modal box of type B once it is up.
template <typename B>
void WhenShown(std::function<void(B*)> act) {
  QTimer::singleShot(0, [act] {
    auto* box = qobject_cast<B*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    act(box);
  });
}

// Whether the file dialog lists every one of `names` in the folder it shows. The dialog reads the
// folder on a thread of its own: the listing arrives after the dialog is up.
bool Lists(QFileDialog* dialog, const QStringList& names) {
  auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
  if (view == nullptr || view->model() == nullptr) return false;
  const QAbstractItemModel* model = view->model();
  QStringList shown;
  for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
    shown.append(model->index(row, 0, view->rootIndex()).data().toString());
  }
  return std::all_of(names.begin(), names.end(),
                     [&](const QString& name) { return shown.contains(name); });
}

// The buttons of a message box, left to right.
QList<QAbstractButton*> ButtonsInOrder(QMessageBox* box) {
  QList<QAbstractButton*> all = box->findChild<QDialogButtonBox*>()->buttons();
  std::sort(all.begin(), all.end(),
            [](QAbstractButton* a, QAbstractButton* b) { return a->x() < b->x(); });
  return all;
}

using ConfirmBox = DialogTest;

TEST_F(ConfirmBox, YesOnlyByItsButtonOrTheDefault) {
  DesktopDialogs dialogs;
  const struct {
    const char* name;
    std::function<void(QMessageBox*)> act;
    bool answer;
  } rows[] = {
      {"Enter takes the default", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); }, true},
      {"Esc means No", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }, false},
      {"closing the box", [](QMessageBox* b) { b->close(); }, false},
      {"a click on No",
       [](QMessageBox* b) { QTest::mouseClick(ButtonsInOrder(b).at(1), Qt::LeftButton); }, false},
      {"a click on Yes",
       [](QMessageBox* b) { QTest::mouseClick(ButtonsInOrder(b).at(0), Qt::LeftButton); }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QStringList buttons;
    WhenShown<QMessageBox>([&](QMessageBox* box) {
      for (QAbstractButton* b : ButtonsInOrder(box)) buttons.append(b->text());
      EXPECT_EQ(box->icon(), QMessageBox::Question);
      EXPECT_EQ(box->windowTitle(), "Confirm");
      EXPECT_EQ(box->text(), "Esco dal programma ? ");
      row.act(box);
    });
    EXPECT_EQ(dialogs.confirm(nullptr, "Confirm", "Esco dal programma ? "), row.answer);
    EXPECT_EQ(buttons, QStringList({"&Yes", "&No"}));
  }
}

using ErrorBox = DialogTest;

TEST_F(ErrorBox, HasTheStopIconAndOneOkButton) {
  DesktopDialogs dialogs;
  WhenShown<QMessageBox>([](QMessageBox* box) {
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->windowTitle(), "quav");
    EXPECT_EQ(box->text(), "File not found.");
    EXPECT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->standardButton(box->buttons().at(0)), QMessageBox::Ok);
    QTest::keyClick(box, Qt::Key_Return);
  });
  dialogs.showError(nullptr, "quav", "File not found.");
}

using FileDialog = DialogTest;

TEST_F(FileDialog, OpensInTheGivenFolderWithTheLastFullNameThatEnterTakesAgain) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "start");
  std::filesystem::create_directory(dir.path() / "elsewhere");
  const QString start = QString::fromStdString(dir / "start");
  const std::string chosen = dir / "elsewhere/mail.txt";
  WriteFile(chosen, "x");
  // A file of the same name in the starting folder: Enter must not pick it.
  WriteFile(dir / "start/mail.txt", "y");
  DesktopDialogs dialogs;
  const struct {
    const char* name;
    bool save;
    std::string last;
  } rows[] = {
      {"open", false, chosen},
      {"open, a name that does not exist", false, dir / "elsewhere/gone.txt"},
      {"save", true, chosen},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const QString last = QString::fromStdString(row.last);
    const FileRequest request{
        start,
        {QStringLiteral("Testo (*.txt)"), QStringLiteral("Tutti i files (*)")},
        QStringLiteral("Tutti i files (*)"),
        last};
    WhenShown<QFileDialog>([&](QFileDialog* dialog) {
      // What the dialog shows once the folder's listing is in.
      ASSERT_TRUE(QTest::qWaitFor([&] { return Lists(dialog, {"mail.txt"}); }, 10000));
      EXPECT_EQ(dialog->directory().absolutePath(), start);
      // The choices read as the design names them, the last one used chosen.
      auto* choices = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
      ASSERT_NE(choices, nullptr);
      ASSERT_EQ(choices->count(), 2);
      EXPECT_EQ(choices->itemText(0), "Testo");
      EXPECT_EQ(choices->itemText(1), "Tutti i files");
      EXPECT_EQ(choices->currentText(), "Tutti i files");
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(name->text(), last);
      QTest::keyClick(name, Qt::Key_Return);
    });
    const auto answer =
        row.save ? dialogs.saveFile(nullptr, request) : dialogs.openFile(nullptr, request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->fileName, last);
    EXPECT_EQ(answer->selectedFilter, "Tutti i files (*)");
  }
}

// For the address rules: several files at once, typed as the dialog takes them, each in quotes.
TEST_F(FileDialog, ChoosesSeveralFilesWhenAsked) {
  TempDir dir;
  WriteFile(dir / "a.eml", "x");
  WriteFile(dir / "b.mbox", "y");
  DesktopDialogs dialogs;
  FileRequest request{QString::fromStdString(dir.path().string()),
                      {QStringLiteral("Tutti i files (*)"), QStringLiteral("Testo (*.txt)")},
                      QStringLiteral("Tutti i files (*)"),
                      QString()};
  request.several = true;
  WhenShown<QFileDialog>([](QFileDialog* dialog) {
    // The names are typed into a dialog that lists the folder.
    ASSERT_TRUE(QTest::qWaitFor([&] { return Lists(dialog, {"a.eml", "b.mbox"}); }, 10000));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    QTest::keyClicks(name, "\"a.eml\" \"b.mbox\"");
    QTest::keyClick(name, Qt::Key_Return);
  });
  const auto answer = dialogs.openFile(nullptr, request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->fileNames, QStringList({QString::fromStdString(dir / "a.eml"),
                                            QString::fromStdString(dir / "b.mbox")}));
  EXPECT_EQ(answer->fileName, QString::fromStdString(dir / "a.eml"));
}

}  // namespace
}  // namespace quav::ui
