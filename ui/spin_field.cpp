#include "ui/spin_field.h"

#include <QLineEdit>
#include <QLocale>
#include <QTimer>
#include <algorithm>
#include <charconv>

namespace quav::ui {

SpinField::SpinField(int minimum, int maximum, int value, QWidget* parent)
    : QAbstractSpinBox(parent), minimum_(minimum), maximum_(maximum) {
  setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
  setKeyboardTracking(true);
  setValue(value);
}

std::int32_t SpinField::value() const {
  const QByteArray text = lineEdit()->text().toLatin1();
  const char* begin = text.constData();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  std::int32_t number = 0;
  if (begin == end || *begin == '+') return minimum_;
  const auto [stop, ec] = std::from_chars(begin, end, number);
  if (ec != std::errc() || stop != end) return minimum_;
  return number;
}

void SpinField::setValue(int value) { lineEdit()->setText(QString::number(value)); }

void SpinField::stepBy(int steps) {
  const auto next = static_cast<std::int64_t>(value()) + steps;
  setValue(static_cast<int>(std::clamp<std::int64_t>(next, minimum_, maximum_)));
  lineEdit()->selectAll();
}

QValidator::State SpinField::validate(QString& input, int&) const {
  // Digits, signs and the decimal separator may be typed; whether it is a number is decided
  // when the value is read.
  const QString separator = locale().decimalPoint();
  for (const QChar c : input) {
    if (!c.isDigit() && c != u'+' && c != u'-' && !separator.contains(c)) {
      return QValidator::Invalid;
    }
  }
  return QValidator::Acceptable;
}

QAbstractSpinBox::StepEnabled SpinField::stepEnabled() const {
  const std::int32_t v = value();
  StepEnabled enabled = StepNone;
  if (v < maximum_) enabled |= StepUpEnabled;
  if (v > minimum_) enabled |= StepDownEnabled;
  return enabled;
}

void SpinField::focusInEvent(QFocusEvent* event) {
  QAbstractSpinBox::focusInEvent(event);
  // After the base class has placed the cursor, so that the selection stays.
  QTimer::singleShot(0, lineEdit(), &QLineEdit::selectAll);
}

void SpinField::focusOutEvent(QFocusEvent* event) {
  setValue(std::clamp<int>(value(), minimum_, maximum_));
  QAbstractSpinBox::focusOutEvent(event);
}

}  // namespace quav::ui
