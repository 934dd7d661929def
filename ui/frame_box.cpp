/*
 * Draws a QGroupBox as an etched frame whose top line passes through the middle of the title,
 * which is painted over that line on a window-coloured patch eight pixels in from the left.
 */
#include "ui/frame_box.h"

#include <QPainter>

namespace quav::ui {
namespace {

constexpr int kCaptionLeft = 8;

}  // namespace

FrameBox::FrameBox(const QString& title, QWidget* parent) : QGroupBox(title, parent) {}

QRect FrameBox::frameRect() const {
  // Half the font height, so that the top line crosses the middle of the caption; a 14-pixel font
  // puts it at 7.
  const int top = fontMetrics().height() / 2;
  return {0, top, width(), height() - top};
}

QRect FrameBox::captionRect() const {
  return {kCaptionLeft, 0, fontMetrics().horizontalAdvance(title()), fontMetrics().height()};
}

void FrameBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect frame = frameRect();
  // Etched: a shadow line with a light line one pixel below and to the right of it.
  painter.setPen(palette().color(QPalette::Mid));
  painter.drawRect(frame.x(), frame.y(), frame.width() - 2, frame.height() - 2);
  painter.setPen(palette().color(QPalette::Light));
  painter.drawRect(frame.x() + 1, frame.y() + 1, frame.width() - 2, frame.height() - 2);
  const QRect caption = captionRect();
  painter.fillRect(caption, palette().color(QPalette::Window));
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(caption, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title());
}

}  // namespace quav::ui
