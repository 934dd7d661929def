#include "ui/spin_field.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

namespace quav::ui {
namespace {

// The field's text box, where the user types.
QLineEdit* Editor(SpinField* field) {
  return field->findChild<QLineEdit*>();
}

class Spin : public ::testing::Test {
 protected:
  Spin() {
    window.resize(200, 100);
    field = new SpinField(3, 100, 30, &window);
    other = new QLineEdit(&window);
    other->move(0, 50);
    window.show();
    QApplication::setActiveWindow(&window);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
  }
  QWidget window;
  SpinField* field;
  QLineEdit* other;
};

TEST_F(Spin, ReadsItsTextAsAWholeNumberOrTheMinimum) {
  const struct {
    const char* text;
    int value;
  } rows[] = {{"42", 42}, {"500", 500}, {"-5", -5}, {"+7", 7},         {"", 3},
              {"1.5", 3}, {"4-2", 3},   {"--1", 3}, {"2147483648", 3}, {"-2147483648", INT32_MIN},
              {"+-3", 3}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Editor(field)->setText(row.text);
    EXPECT_EQ(field->value(), row.value);
  }
  EXPECT_TRUE(field->alignment() & Qt::AlignRight);
}

TEST_F(Spin, AcceptsOnlyDigitsSignsAndTheDecimalSeparatorFromTheKeyboard) {
  field->setFocus();
  Editor(field)->clear();
  QTest::keyClicks(Editor(field), "4x2 a-");
  EXPECT_EQ(Editor(field)->text(), "42-");
}

TEST_F(Spin, StepsByOneWithinTheBounds) {
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Up);
  EXPECT_EQ(field->value(), 31);
  QTest::keyClick(field, Qt::Key_Down);
  QTest::keyClick(field, Qt::Key_Down);
  EXPECT_EQ(field->value(), 29);
  field->setValue(100);
  QTest::keyClick(field, Qt::Key_Up);
  EXPECT_EQ(field->value(), 100);
  Editor(field)->setText("500");  // a typed number beyond the bounds steps back inside
  field->stepBy(1);
  EXPECT_EQ(field->value(), 100);
  field->setValue(3);
  field->stepBy(-1);
  EXPECT_EQ(field->value(), 3);
}

TEST_F(Spin, PullsTheNumberWithinTheBoundsOnlyWhenTheFocusLeaves) {
  const struct {
    const char* typed;
    const char* after;
  } rows[] = {{"500", "100"}, {"-5", "3"}, {"42", "42"}, {"", "3"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    QTest::mouseClick(Editor(field), Qt::LeftButton);
    QTest::keyClick(Editor(field), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(Editor(field), Qt::Key_Delete);
    QTest::keyClicks(Editor(field), row.typed);
    EXPECT_EQ(Editor(field)->text(), row.typed);
    QTest::mouseClick(other, Qt::LeftButton);  // the focus leaves
    EXPECT_EQ(Editor(field)->text(), row.after);
  }
}

TEST_F(Spin, SelectsItsWholeTextOnFocus) {
  QTest::mouseClick(other, Qt::LeftButton);
  Editor(field)->setText("40");
  Editor(field)->deselect();
  QTest::keyClick(other, Qt::Key_Tab);
  QCoreApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_EQ(Editor(field)->selectedText(), "40");
}

}  // namespace
}  // namespace quav::ui
