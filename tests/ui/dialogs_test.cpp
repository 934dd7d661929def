// The real message boxes, answered by key presses as a user would.
#include "ui/dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

namespace quav::ui {
namespace {

// Runs `act` on the message box once it is up, and records its buttons left to right.
void WhenShown(const std::function<void(QMessageBox*)>& act, QStringList* buttons = nullptr) {
  QTimer::singleShot(0, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    if (buttons != nullptr) {
      QList<QAbstractButton*> all = box->findChild<QDialogButtonBox*>()->buttons();
      std::sort(all.begin(), all.end(),
                [](QAbstractButton* a, QAbstractButton* b) { return a->x() < b->x(); });
      for (QAbstractButton* b : all) buttons->append(b->text());
      EXPECT_EQ(box->icon(), QMessageBox::Question);
      EXPECT_EQ(box->windowTitle(), "Confirm");
      EXPECT_EQ(box->text(), "Esco dal programma ? ");
    }
    act(box);
  });
}

TEST(ConfirmBox, YesOnlyByItsButtonOrTheDefault) {
  DesktopDialogs dialogs;
  const struct {
    const char* name;
    std::function<void(QMessageBox*)> act;
    bool answer;
  } rows[] = {
      {"Enter takes the default", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Return); }, true},
      {"Esc means No", [](QMessageBox* b) { QTest::keyClick(b, Qt::Key_Escape); }, false},
      {"closing the box", [](QMessageBox* b) { b->close(); }, false},
      {"No", [](QMessageBox* b) { b->buttons().at(1)->click(); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QStringList buttons;
    WhenShown(row.act, &buttons);
    EXPECT_EQ(dialogs.confirm(nullptr, "Confirm", "Esco dal programma ? "), row.answer);
    EXPECT_EQ(buttons, QStringList({"&Yes", "&No"}));
  }
}

TEST(ErrorBox, HasTheStopIconAndOneOkButton) {
  DesktopDialogs dialogs;
  WhenShown([](QMessageBox* box) {
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->windowTitle(), "quav");
    EXPECT_EQ(box->text(), "File not found.");
    EXPECT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->standardButton(box->buttons().at(0)), QMessageBox::Ok);
    QTest::keyClick(box, Qt::Key_Return);
  });
  dialogs.showError(nullptr, "quav", "File not found.");
}

}  // namespace
}  // namespace quav::ui
