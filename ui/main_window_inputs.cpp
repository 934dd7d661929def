// Choosing the inputs: by the open dialog, or by dropping files and folders on the window.
#include <dirent.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QToolButton>
#include <QUrl>
#include <optional>
#include <string>
#include <vector>

#include "ui/main_window.h"
#include "ui/main_window_jobs.h"

namespace quav::ui {
namespace {

const QStringList kOpenFilters = {QStringLiteral("Testo (*.txt)"),
                                  QStringLiteral("Tutti i files (*)")};
const QStringList kAddressOpenFilters = {QStringLiteral("Tutti i files (*)"),
                                         QStringLiteral("Testo (*.txt)")};

}  // namespace

// The bytes of the name of a file the user chose. A name that is not valid UTF-8 reaches the
// window with U+FFFD for each byte it could not decode: its folder is then looked through for
// the entry whose name reads the same, so that the file itself is read.
std::string LocalName(const QString& name) {
  const QByteArray bytes = QFile::encodeName(name);
  if (!name.contains(QChar::ReplacementCharacter)) return bytes.toStdString();
  const QFileInfo info(name);
  const QByteArray folder = QFile::encodeName(info.path());
  std::string found = bytes.toStdString();
  if (DIR* dir = opendir(folder.constData())) {
    while (const dirent* entry = readdir(dir)) {
      if (QFile::decodeName(entry->d_name) == info.fileName()) {
        found = folder.toStdString() + "/" + entry->d_name;
        break;
      }
    }
    closedir(dir);
  }
  return found;
}

void TForm1::acceptFileDrops() {
  setAcceptDrops(true);
  installEventFilter(this);
  for (QWidget* child : findChildren<QWidget*>()) {
    child->setAcceptDrops(true);
    child->installEventFilter(this);
  }
}

namespace {

// The bytes of a local file's name in a URL: its path undone of percent-encoding by hand, as a
// name that is not valid UTF-8 stays percent-encoded in the URL and would be lost as a QString.
std::string LocalBytes(const QUrl& url) {
  return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
}

bool IsFolder(const std::string& name) {
  struct stat info {};
  return stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// What a drag carries, as the window takes it: the names of its local files and folders, and how
// many it carries in all.
struct Dropped {
  std::vector<std::string> names;
  qsizetype carried = 0;
};

// With `several` (the address rules) every local file and folder a drag carries; otherwise the
// first thing it carries, if that is a local file that is not a folder.
std::optional<Dropped> DroppedInputs(const QMimeData* data, bool several) {
  if (data == nullptr || !data->hasUrls() || data->urls().isEmpty()) return std::nullopt;
  Dropped dropped;
  const QList<QUrl> urls = data->urls();
  dropped.carried = urls.size();
  for (const QUrl& url : urls) {
    if (url.isLocalFile() && !url.path().isEmpty()) dropped.names.push_back(LocalBytes(url));
    if (!several) break;
  }
  if (dropped.names.empty() || (!several && IsFolder(dropped.names.front()))) return std::nullopt;
  return dropped;
}

}  // namespace

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::FocusIn: {
      // Only a move the user makes during a scan keeps the focus where it went; the desktop
      // giving the window its focus back, or the greying of the settings, do not.
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      if (scanning() && (reason == Qt::MouseFocusReason || reason == Qt::TabFocusReason ||
                         reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason)) {
        focusMovedDuringScan_ = true;
      }
      return QMainWindow::eventFilter(watched, event);
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      // Only a local file may land; anything else, text included, is refused everywhere. It is
      // a choice of the input, which waits while a scan runs.
      if (!scanning() && DroppedInputs(drag->mimeData(), CBINDIRIZZI->isChecked())) {
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
      } else {
        drag->ignore();
      }
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      auto dropped = DroppedInputs(drop->mimeData(), CBINDIRIZZI->isChecked());
      if (dropped && !scanning()) {
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        chooseInputs(std::move(dropped->names));
        if (!CBINDIRIZZI->isChecked() && dropped->carried > 1) {
          setScanMessage(QStringLiteral("Messaggi : trascinati %1 file, preso solo il primo")
                             .arg(dropped->carried));
        }
      } else {
        drop->ignore();
      }
      return true;
    }
    default:
      return QMainWindow::eventFilter(watched, event);
  }
}

void TForm1::SBNAVClick() {
  // The address rules read several files at once, of any kind; each set of rules keeps its own
  // last choice of filter.
  const bool addresses = CBINDIRIZZI->isChecked();
  QString& lastFilter = addresses ? openAddressFilter_ : openFilter_;
  FileRequest request =
      fileRequest(addresses ? kAddressOpenFilters : kOpenFilters, lastFilter, openName_);
  request.several = addresses;
  const auto answer = dialogs_.openFile(this, request);
  if (!answer) return;
  lastFilter = answer->selectedFilter;
  std::vector<std::string> names;
  for (const QString& name :
       answer->fileNames.isEmpty() ? QStringList{answer->fileName} : answer->fileNames) {
    names.push_back(LocalName(name));
  }
  chooseInputs(std::move(names));
}

void TForm1::chooseInputs(std::vector<std::string> names) {
  inputs_ = std::move(names);
  const QString shown = inputs_.size() == 1
                            ? QFile::decodeName(QByteArray::fromStdString(inputs_[0]))
                            : QStringLiteral("%1 file").arg(inputs_.size());
  EDNF->setText(shown);
  // The open dialog offers it next, as if chosen there.
  openName_ = inputs_.size() == 1 ? shown : QString();
  SBEXT->setEnabled(true);
}

}  // namespace quav::ui
