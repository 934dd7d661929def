// The window's only blocking conversations with the user, behind one small interface so that
// tests can answer them.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace quav::ui {

// What a file dialog is asked to show, and what it answered.
struct FileRequest {
  QString folder;          // where it opens
  QStringList filters;     // in Qt's "Name (*.ext)" form, first one first
  QString selectedFilter;  // the choice it starts with
  QString fileName;        // the name shown in its file-name box
  bool several = false;    // the open dialog lets the user choose several files that exist
};
struct FileAnswer {
  QString fileName;         // full name chosen (the first, when several were)
  QString selectedFilter;   // the choice in force when it was accepted
  QStringList fileNames{};  // with `several`: every name chosen; empty means fileName alone
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The open dialog; it accepts names that do not exist (with `several`, only files that do).
  // nullopt when cancelled.
  virtual std::optional<FileAnswer> openFile(QWidget* parent, const FileRequest& request) = 0;
  // The save dialog; it adds ".txt" to a name without extension and never asks before
  // overwriting. nullopt when cancelled.
  virtual std::optional<FileAnswer> saveFile(QWidget* parent, const FileRequest& request) = 0;
  // A question box centred on the screen with the buttons "&Yes" and "&No", Yes the default and
  // Esc meaning No. True only for Yes.
  virtual bool confirm(QWidget* parent, const QString& caption, const QString& text) = 0;
  // The standard error box: stop icon, one OK button, blocks until closed.
  virtual void showError(QWidget* parent, const QString& caption, const QString& text) = 0;
};

// The real dialogs of the desktop.
class DesktopDialogs : public Dialogs {
 public:
  std::optional<FileAnswer> openFile(QWidget* parent, const FileRequest& request) override;
  std::optional<FileAnswer> saveFile(QWidget* parent, const FileRequest& request) override;
  bool confirm(QWidget* parent, const QString& caption, const QString& text) override;
  void showError(QWidget* parent, const QString& caption, const QString& text) override;
};

}  // namespace quav::ui
