#include "ui/result_view.h"

#include <QPainter>
#include <QStyleOptionFocusRect>

namespace quav::ui {

void ResultView::paintEvent(QPaintEvent* event) {
  QListView::paintEvent(event);
  if (!hasFocus() || (model() != nullptr && model()->rowCount(rootIndex()) > 0)) return;
  // An empty list has no current row to mark: the whole inside is marked, as the style marks a
  // focused control.
  QPainter painter(viewport());
  QStyleOptionFocusRect option;
  option.initFrom(this);
  option.rect = viewport()->rect().adjusted(1, 1, -1, -1);
  option.backgroundColor = palette().color(QPalette::Base);
  style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

void ResultView::focusInEvent(QFocusEvent* event) {
  QListView::focusInEvent(event);
  viewport()->update();
}

void ResultView::focusOutEvent(QFocusEvent* event) {
  QListView::focusOutEvent(event);
  viewport()->update();
}

}  // namespace quav::ui
