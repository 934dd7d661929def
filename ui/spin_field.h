// A numeric spin field whose text is what the scan reads.
//
// Unlike QSpinBox it lets any number through while it is typed: the value is the text read as a
// decimal integer (the minimum when the text is not one), and a number outside the bounds is
// pulled back within them only when the keyboard focus moves from the field to another control
// (not when the window loses it to another window or a menu, nor when the field is disabled). So
// a value typed just before a click on a button that takes no focus, or before a file dialog,
// reaches the scan as typed. A step from a number beyond a bound lands on that bound.
#pragma once

#include <QAbstractSpinBox>
#include <cstdint>

namespace quav::ui {

class SpinField : public QAbstractSpinBox {
  Q_OBJECT

 public:
  SpinField(int minimum, int maximum, int value, QWidget* parent = nullptr);

  // The text as a whole decimal number in 32 bits (sign allowed), or minimum() when it is not.
  std::int32_t value() const;
  void setValue(int value);
  int minimum() const { return minimum_; }
  int maximum() const { return maximum_; }

  void stepBy(int steps) override;
  QValidator::State validate(QString& input, int& pos) const override;

 protected:
  StepEnabled stepEnabled() const override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  int minimum_;
  int maximum_;
};

}  // namespace quav::ui
