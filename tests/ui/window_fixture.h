// The window on the screen, driven with the mouse and the keyboard as a person drives it.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTest>
#include <QToolButton>
#include <string>
#include <vector>

#include "fake_dialogs.h"
#include "test_support.h"
#include "ui/main_window.h"
#include "ui/spin_field.h"

namespace quav::ui::testing {

// The field's text box, where the user types.
inline QLineEdit* Editor(SpinField* field) {
  return field->findChild<QLineEdit*>();
}

class Window : public ::testing::Test {
 protected:
  // Shown and active, so that clicks and keys go through the application's focus handling as
  // they do on a desktop.
  Window() : form(dialogs) {
    form.show();
    QApplication::setActiveWindow(&form);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&form));
  }

  template <typename W = QWidget>
  W* control(const char* name) {
    W* widget = form.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }
  QToolButton* button(const char* name) { return control<QToolButton>(name); }
  QLineEdit* edit(const char* name) { return control<QLineEdit>(name); }
  SpinField* spin(const char* name) { return control<SpinField>(name); }
  QString countPanel() { return control<QLabel>("SB1Panel0")->text(); }
  QString messagePanel() { return control<QLabel>("SB1Panel1")->text(); }

  std::vector<std::string> listed() {
    std::vector<std::string> items;
    const QAbstractItemModel* model = control<QListView>("LISTA")->model();
    for (int row = 0; row < model->rowCount(); ++row) {
      items.push_back(model->index(row, 0).data().toString().toStdString());
    }
    return items;
  }

  // A left click in the middle of the control, as the mouse gives it.
  void clickOn(const char* name) { QTest::mouseClick(control(name), Qt::LeftButton); }
  // Clicks into a text field, selects its text and types over it.
  void typeInto(QWidget* field, const QString& text) {
    QTest::mouseClick(field, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    if (text.isEmpty()) QTest::keyClick(field, Qt::Key_Delete);
    for (const QChar c : text) {
      if (c.unicode() < 0x80) {
        QTest::keyClick(field, static_cast<char>(c.unicode()));
      } else {  // a key of a national keyboard: no key code of its own, only its text
        QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
      }
    }
  }
  void typeInto(const char* name, const QString& text) {
    QWidget* field = control(name);
    if (auto* spin = qobject_cast<SpinField*>(field)) field = Editor(spin);
    typeInto(field, text);
  }

  // Chooses `fileName` in the open dialog.
  void choose(const std::string& fileName) {
    dialogs.openAnswers.push_back(
        FileAnswer{QString::fromStdString(fileName), QStringLiteral("Testo (*.txt)")});
    clickOn("SBNAV");
  }
  // Clicks ESTRAI DATI and waits for the scan to end.
  void scan() {
    clickOn("SBEXT");
    EXPECT_TRUE(scanEnds());
  }
  bool scanEnds(int milliseconds = 10000) {
    return QTest::qWaitFor([this] { return !form.scanning(); }, milliseconds);
  }
  // Clicks SALVA and waits until the save is written (or has failed).
  void save() {
    clickOn("SALVA");
    EXPECT_TRUE(QTest::qWaitFor([this] { return !form.saving(); }, 10000));
  }

  quav::testing::TempDir dir;
  const std::string mail = dir / "mail.txt";
  FakeDialogs dialogs;
  TForm1 form;
};

}  // namespace quav::ui::testing
