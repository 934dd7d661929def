#include "ui/status_panels.h"

#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QStyle>
#include <algorithm>

namespace quav::ui {
namespace {

constexpr int kGap = 4;

// A panel whose text, when it is wider than the panel, ends in "..." where it is cut, rather
// than mid-letter at the edge, and is shown whole in a tooltip. text() stays the whole text.
class Panel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    drawFrame(&painter);
    const QRect room = contentsRect().adjusted(margin() + indent(), margin(), -margin(), -margin());
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
    setToolTip(shown == text() ? QString() : text());
    style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(),
                          shown, foregroundRole());
  }
};

QLabel* MakePanel(const QString& text, const char* name, QWidget* parent) {
  auto* label = new Panel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  // Sunken, as the panels of a classic status bar.
  label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  label->setIndent(2);
  return label;
}

}  // namespace

StatusPanels::StatusPanels(QWidget* parent)
    : QWidget(parent),
      count_(MakePanel(QStringLiteral("Numero occorrenze estratte :"), "SB1Panel0", this)),
      message_(MakePanel(QStringLiteral("Messaggi :"), "SB1Panel1", this)),
      wait_(new QLabel(QStringLiteral("Attendi..."), this)),
      progress_(new QProgressBar(this)) {
  wait_->setObjectName(QStringLiteral("SB1Wait"));
  progress_->setObjectName(QStringLiteral("SB1Progress"));
  // The percentage in the bar: it also makes the bar redraw at every percent, where the bar
  // alone would wait for a whole chunk of its groove.
  progress_->setFormat(QStringLiteral("%p%"));
  progress_->setTextVisible(true);
  wait_->hide();
  progress_->hide();
  place();
}

void StatusPanels::setProgressVisible(bool visible) {
  wait_->setVisible(visible);
  progress_->setVisible(visible);
  place();
}

QSize StatusPanels::sizeHint() const {
  return {kCountWidth + kGap + message_->sizeHint().width(), count_->sizeHint().height()};
}

QSize StatusPanels::minimumSizeHint() const {
  // The window may be narrowed below the panels: they are cut at its edge, never squeezed.
  return {0, count_->minimumSizeHint().height()};
}

void StatusPanels::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void StatusPanels::place() {
  const int h = height();
  count_->setGeometry(0, 0, kCountWidth, h);
  const int messageLeft = kCountWidth + kGap;
  int messageRight = width();
  if (progress_->isVisibleTo(this)) {
    // The notice and the bar stand at the right end and never reach into the count panel: the
    // message panel gives way first, then the bar.
    const int waitWidth = wait_->sizeHint().width();
    const int barWidth =
        std::clamp(width() - messageLeft - waitWidth - kGap, 0, int{kProgressWidth});
    const int left = std::max(messageLeft, width() - waitWidth - kGap - barWidth);
    wait_->setGeometry(left, 0, waitWidth, h);
    progress_->setGeometry(left + waitWidth + kGap, 3, barWidth, std::max(0, h - 6));
    messageRight = left - kGap;
  }
  message_->setGeometry(messageLeft, 0, std::max(0, messageRight - messageLeft), h);
}

}  // namespace quav::ui
