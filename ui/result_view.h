// The view of the result list: a list view that shows where the keyboard focus is even while it
// holds no item, when a list view draws no focus mark at all, and that selects all its rows at
// once, however many (a list view looks at each row in turn, for hidden ones; this one hides
// none).
#pragma once

#include <QListView>

namespace quav::ui {

class ResultView : public QListView {
  Q_OBJECT

 public:
  using QListView::QListView;
  void selectAll() override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

}  // namespace quav::ui
