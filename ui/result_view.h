// The view of the result list: a list view that shows where the keyboard focus is even while it
// holds no item, when a list view draws no focus mark at all.
#pragma once

#include <QListView>

namespace quav::ui {

class ResultView : public QListView {
  Q_OBJECT

 public:
  using QListView::QListView;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

}  // namespace quav::ui
