#include "ui/spin_field.h"

#include <QFocusEvent>
#include <QLineEdit>
#include <QLocale>
#include <QTimer>
#include <algorithm>
#include <string_view>

#include "engine/scan_settings.h"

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
  return ParseWholeNumber(std::string_view(text.constData(), static_cast<std::size_t>(text.size())))
      .value_or(minimum_);
}

void SpinField::setValue(int value) {
  lineEdit()->setText(QString::number(value));
}

void SpinField::stepBy(int steps) {
  // From a typed number beyond a bound, a step in either direction lands on that bound.
  const auto next = static_cast<std::int64_t>(value()) + steps;
  setValue(static_cast<int>(std::clamp<std::int64_t>(next, minimum_, maximum_)));
  lineEdit()->selectAll();
}

QValidator::State SpinField::validate(QString& input, int& pos) const {
  // Digits, signs and the decimal separator may be typed; whether it is a number is decided
  // when the value is read. Blanks around the text are dropped, so that a number pasted with a
  // line break or spaces around it is taken as the number.
  qsizetype lead = 0;
  while (lead < input.size() && input[lead].isSpace()) ++lead;
  qsizetype end = input.size();
  while (end > lead && input[end - 1].isSpace()) --end;
  if (lead > 0 || end < input.size()) {
    input = input.mid(lead, end - lead);
    pos = std::clamp<int>(pos - static_cast<int>(lead), 0, static_cast<int>(input.size()));
  }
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
  // Beyond a bound either step brings the number back within the bounds.
  if (v != maximum_) enabled |= StepUpEnabled;
  if (v != minimum_) enabled |= StepDownEnabled;
  return enabled;
}

void SpinField::focusInEvent(QFocusEvent* event) {
  QAbstractSpinBox::focusInEvent(event);
  // After the base class has placed the cursor, so that the selection stays.
  QTimer::singleShot(0, lineEdit(), &QLineEdit::selectAll);
}

void SpinField::focusOutEvent(QFocusEvent* event) {
  // Only a move to another control counts: the focus comes back here when the window is active
  // again or a menu closes, and a field disabled under the focus keeps what the user typed.
  const Qt::FocusReason reason = event->reason();
  if (isEnabled() && reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
    setValue(std::clamp<int>(value(), minimum_, maximum_));
  }
  QAbstractSpinBox::focusOutEvent(event);
}

}  // namespace quav::ui
