/*
 * Draws a focus mark over an empty list's viewport, repaints on focus changes so that mark comes
 * and goes, and selects every row as one range instead of row by row.
 */
#include "ui/result_view.h"

#include <QItemSelectionModel>
#include <QPainter>
#include <QStyleOptionFocusRect>

namespace quav::ui {

void ResultView::paintEvent(QPaintEvent* event) {
  QListView::paintEvent(event);
  // A list with rows marks the focus on its current row itself, so only the empty case is drawn
  // over.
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

void ResultView::selectAll() {
  if (model() == nullptr || selectionModel() == nullptr) return;
  if (selectionMode() != ExtendedSelection && selectionMode() != MultiSelection) {
    QListView::selectAll();
    return;
  }
  const int rows = model()->rowCount(rootIndex());
  if (rows == 0) return;
  selectionModel()->select(
      QItemSelection(model()->index(0, 0, rootIndex()), model()->index(rows - 1, 0, rootIndex())),
      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void ResultView::focusInEvent(QFocusEvent* event) {
  QListView::focusInEvent(event);
  // The empty-list mark depends on hasFocus in paintEvent, so the viewport repaints whenever the
  // focus changes.
  viewport()->update();
}

void ResultView::focusOutEvent(QFocusEvent* event) {
  QListView::focusOutEvent(event);
  viewport()->update();
}

}  // namespace quav::ui
