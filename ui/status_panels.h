// The inside of the status bar: the count panel, the message panel and, while a scan runs, its
// waiting notice and progress bar.
#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;

namespace quav::ui {

// Lays its parts out side by side in fixed places, so that they never overlap, however narrow
// the window: the count panel always keeps its 200 pixels (the window's edge cuts it when the
// window is narrower), the notice and the progress bar stand at the right end, and the message
// panel takes what is left between them, down to nothing.
class StatusPanels : public QWidget {
 public:
  static constexpr int kCountWidth = 200;
  static constexpr int kProgressWidth = 120;

  explicit StatusPanels(QWidget* parent = nullptr);

  QLabel* countPanel() const { return count_; }
  QLabel* messagePanel() const { return message_; }
  QLabel* waitNotice() const { return wait_; }
  QProgressBar* progressBar() const { return progress_; }
  // Shows or hides the waiting notice and the progress bar.
  void setProgressVisible(bool visible);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();

  QLabel* count_;
  QLabel* message_;
  QLabel* wait_;
  QProgressBar* progress_;
};

}  // namespace quav::ui
