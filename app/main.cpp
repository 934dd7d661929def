// quav: the window on the scan engine.
#include <QApplication>

#include "ui/main_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // Lets Wayland match the window to its desktop entry, and so to its icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("it.dravel.quav"));
  quav::ui::DesktopDialogs dialogs;
  quav::ui::TForm1 form(dialogs);
  form.show();
  return QApplication::exec();
}
