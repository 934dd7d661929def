/*
 * Tests SpinField with bounds 3 and 100 and a start value of 30, driven through its inner line
 * edit as a user would drive it. The fixture shows the field next to a second line edit in an
 * active window, so a click on that editor moves the focus out of the field. The tests check four
 * things: how text reads as a number, which keys and pastes are accepted, how stepping clamps to
 * the bounds, and when typed text is pulled within the bounds.
 */
#include "ui/spin_field.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>
#include <QWidget>

namespace quav::ui {
namespace {

// The field's text box, where the user types.
QLineEdit* Editor(SpinField* field) {
  // findChild searches recursively and returns the first QLineEdit it finds, which every test
  // treats as the field's editor.
  return field->findChild<QLineEdit*>();
}

class Spin : public ::testing::Test {
 protected:
  // The window is shown and made active so that clicks and Tab go through the application's focus
  // handling.
  Spin() {
    window.resize(200, 100);
    field = new SpinField(3, 100, 30, &window);
    other = new QLineEdit(&window);
    // Placed below the field so that a click on it does not land on the field.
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
  // value() does not clamp: 500 and -5 come back as typed. Text that is not a whole number within
  // int range, such as 2147483648 (one past INT32_MAX), reads as the minimum 3.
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
  // The letters and the blank are dropped key by key. The '-' is kept even after digits, so the
  // typed text need not form a valid number.
  QTest::keyClicks(Editor(field), "4x2 a-");
  EXPECT_EQ(Editor(field)->text(), "42-");
  // Pasted: blanks around it are dropped; anything else, a blank inside too, refuses the paste.
  const struct {
    const char* pasted;
    const char* after;
  } rows[] = {{"77", "77"},       {"77\n", "77"}, {" 77 ", "77"},
              {"\t-5\r\n", "-5"}, {"1 2", "40"},  {"12abc", "40"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pasted);
    Editor(field)->setText("40");
    // Ctrl+A then Ctrl+V replaces the whole text, so a refused paste leaves the 40 set just
    // before.
    QApplication::clipboard()->setText(QString::fromLatin1(row.pasted));
    QTest::keyClick(Editor(field), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(Editor(field), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(Editor(field)->text(), row.after);
  }
}

TEST_F(Spin, StepsByOneWithinTheBounds) {
  field->setFocus();
  // From the start value 30: up gives 31, then down twice gives 29.
  QTest::keyClick(field, Qt::Key_Up);
  EXPECT_EQ(field->value(), 31);
  QTest::keyClick(field, Qt::Key_Down);
  QTest::keyClick(field, Qt::Key_Down);
  EXPECT_EQ(field->value(), 29);
  // From a bound, or from a typed number beyond one, where either step lands on that bound.
  const struct {
    const char* typed;
    Qt::Key key;
    int after;
  } rows[] = {{"100", Qt::Key_Up, 100},   {"3", Qt::Key_Down, 3}, {"500", Qt::Key_Up, 100},
              {"500", Qt::Key_Down, 100}, {"-5", Qt::Key_Up, 3},  {"-5", Qt::Key_Down, 3},
              {"x", Qt::Key_Up, 4}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    // The text is set directly, bypassing the key filter. "x" reads as the minimum 3, so Up gives
    // 4.
    Editor(field)->setText(row.typed);
    QTest::keyClick(Editor(field), row.key);
    EXPECT_EQ(Editor(field)->text(), QString::number(row.after));
  }
}

TEST_F(Spin, PullsTheNumberWithinTheBoundsOnlyWhenTheFocusLeaves) {
  const struct {
    const char* typed;
    const char* after;
  } rows[] = {{"500", "100"}, {"-5", "3"}, {"42", "42"}, {"", "3"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.typed);
    // Select-all and Delete empty the editor, so each row starts from no text whatever the last
    // row left.
    QTest::mouseClick(Editor(field), Qt::LeftButton);
    QTest::keyClick(Editor(field), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(Editor(field), Qt::Key_Delete);
    QTest::keyClicks(Editor(field), row.typed);
    // While the focus stays in the field, text beyond the bounds is kept as typed.
    EXPECT_EQ(Editor(field)->text(), row.typed);
    QTest::mouseClick(other, Qt::LeftButton);  // the focus leaves
    EXPECT_EQ(Editor(field)->text(), row.after);
  }
}

TEST_F(Spin, KeepsATypedNumberWhileAnotherWindowHasTheKeyboard) {
  QTest::mouseClick(Editor(field), Qt::LeftButton);
  QTest::keyClick(Editor(field), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(Editor(field), "500");
  // A dialog, say: the window loses the keyboard and gets it back, the focus still in the field.
  QWidget dialog;
  dialog.show();
  QApplication::setActiveWindow(&dialog);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  // Losing the window's activation does not pull the text within the bounds.
  EXPECT_EQ(Editor(field)->text(), "500");
  dialog.hide();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_EQ(Editor(field)->text(), "500");
  QTest::mouseClick(other, Qt::LeftButton);
  // Only moving the focus to another widget clamps 500 to the maximum 100.
  EXPECT_EQ(Editor(field)->text(), "100");
}

TEST_F(Spin, SelectsItsWholeTextOnFocus) {
  QTest::mouseClick(other, Qt::LeftButton);
  Editor(field)->setText("40");
  Editor(field)->deselect();
  QTest::keyClick(other, Qt::Key_Tab);
  // Lets pending events run before the selection is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_EQ(Editor(field)->selectedText(), "40");
}

}  // namespace
}  // namespace quav::ui
