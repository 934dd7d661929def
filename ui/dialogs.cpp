#include "ui/dialogs.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace quav::ui {
namespace {

std::optional<FileAnswer> RunFileDialog(QWidget* parent, const FileRequest& request,
                                        QFileDialog::AcceptMode mode) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(mode);
  // The open dialog takes names that do not exist yet: they are reported when scanned.
  dialog.setFileMode(request.several ? QFileDialog::ExistingFiles : QFileDialog::AnyFile);
  if (mode == QFileDialog::AcceptSave) {
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
  }
  // Qt's own dialog on every desktop: a native one cannot show a full name in its name box and
  // open in another folder.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // The choices read as the design names them ("Testo"), without their patterns.
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  dialog.setNameFilters(request.filters);
  dialog.selectNameFilter(request.selectedFilter);
  dialog.setDirectory(request.folder);
  // The full name, so that Enter takes the same file again. selectFile() would move the dialog
  // to that file's folder and show only the bare name, which Enter then looks for here.
  if (auto* nameBox = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
    nameBox->setText(request.fileName);
  } else if (!request.fileName.isEmpty()) {
    dialog.selectFile(request.fileName);
  }
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  // With the patterns hidden the dialog may name the choice by its bare name: the caller gets
  // the filter it gave.
  QString chosen = dialog.selectedNameFilter();
  for (const QString& filter : request.filters) {
    if (filter == chosen || filter.startsWith(chosen + QStringLiteral(" ("))) chosen = filter;
  }
  const QStringList names = dialog.selectedFiles();
  return FileAnswer{names.constFirst(), chosen, request.several ? names : QStringList()};
}

}  // namespace

std::optional<FileAnswer> DesktopDialogs::openFile(QWidget* parent, const FileRequest& request) {
  return RunFileDialog(parent, request, QFileDialog::AcceptOpen);
}

std::optional<FileAnswer> DesktopDialogs::saveFile(QWidget* parent, const FileRequest& request) {
  return RunFileDialog(parent, request, QFileDialog::AcceptSave);
}

bool DesktopDialogs::confirm(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::NoButton, parent);
  // Both as actions, so that the platform's button order cannot swap them.
  QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::ActionRole);
  QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::ActionRole);
  box.setDefaultButton(yes);
  box.setEscapeButton(no);
  box.adjustSize();
  // Centred with its frame, as the user sees it. The desktop frames the box only once shown, as
  // it framed the window it belongs to: that window's frame stands in for the box's.
  QMargins frame;
  if (parent != nullptr && parent->window()->isVisible()) {
    const QWidget* owner = parent->window();
    const QRect outside = owner->frameGeometry();
    const QRect inside = owner->geometry();
    frame = QMargins(inside.left() - outside.left(), inside.top() - outside.top(),
                     outside.right() - inside.right(), outside.bottom() - inside.bottom());
  }
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect framed = QRect(QPoint(), box.size()).marginsAdded(frame);
    framed.moveCenter(screen->availableGeometry().center());
    box.move(framed.topLeft());
  }
  box.exec();
  return box.clickedButton() == yes;
}

void DesktopDialogs::showError(QWidget* parent, const QString& caption, const QString& text) {
  QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

}  // namespace quav::ui
