// A group box drawn the classic way: an etched frame whose top line runs through the middle of
// the caption, and the caption standing on that line a little in from the left.
#pragma once

#include <QGroupBox>

namespace quav::ui {

class FrameBox : public QGroupBox {
 public:
  explicit FrameBox(const QString& title, QWidget* parent = nullptr);

  // The frame's outer rectangle; its top edge is the frame's top line.
  QRect frameRect() const;
  // Where the caption is drawn, over the top line (which it interrupts).
  QRect captionRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace quav::ui
