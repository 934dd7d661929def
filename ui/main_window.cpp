#include "ui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "engine/error.h"
#include "engine/stream_scan.h"
#include "ui/frame_box.h"
#include "ui/result_model.h"
#include "ui/spin_field.h"
#include "ui/status_panels.h"

// The images live in the ui library; a static library's resources must be registered by hand.
static void InitResources() {
  Q_INIT_RESOURCE(icons);
}

namespace quav::ui {
namespace {

const TScanSettings kDefaults;
constexpr int kDesignPixelSize = 11;
constexpr int kSmallestPixelSize = 8;
constexpr int kLayoutBatch = 50000;
// Room kept between a label's text and the control to its right.
constexpr int kLabelGap = 3;
const QString kMessageCaption = QStringLiteral("Messaggi :");
const QStringList kOpenFilters = {QStringLiteral("Testo (*.txt)"),
                                  QStringLiteral("Tutti i files (*)")};
const QStringList kSaveFilters = {QStringLiteral("Testo (*.txt)"),
                                  QStringLiteral("Tutti i Files (*)")};

// The window's controls stand where the design puts them, in pixels at 96 dots per inch.
template <typename W>
W* Place(W* widget, const char* name, int left, int top, int width, int height) {
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(left, top, width, height);
  return widget;
}

QLabel* AddLabel(QWidget* parent, const char* name, const QString& text, int left, int top) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);  // keeps double spaces and any markup-like text as is
  label->move(left, top);
  label->adjustSize();
  return label;
}

QIcon SvgIcon(const QString& resource) {
  QSvgRenderer renderer(resource);
  QIcon icon;
  for (const int side : {16, 24, 32}) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);  // the disabled, greyed look is derived from it
  }
  return icon;
}

QToolButton* ImageButton(QWidget* parent, const QString& caption, const QString& image) {
  auto* button = new QToolButton(parent);
  button->setText(caption);
  button->setIcon(SvgIcon(image));
  button->setIconSize(QSize(20, 20));
  button->setToolButtonStyle(caption.isEmpty() ? Qt::ToolButtonIconOnly
                                               : Qt::ToolButtonTextBesideIcon);
  // Image buttons never take the focus: a number typed in a spin field stays as typed.
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

// Adds ".txt" to a name whose last part has no extension, as the save dialog does.
QString WithDefaultExtension(const QString& fileName) {
  return QFileInfo(fileName).fileName().contains(u'.') ? fileName
                                                       : fileName + QStringLiteral(".txt");
}

}  // namespace

QString ApplicationTitle(const QString& executablePath) {
  QString name = QFileInfo(executablePath).fileName();
  const qsizetype dot = name.indexOf(u'.');
  if (dot >= 0) name.truncate(dot);
  if (name.isEmpty()) return name;
  return name.left(1) + name.mid(1).toLower();
}

std::string EngineBytes(const QString& text) {
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(text.size()));
  for (const QChar c : text) {
    bytes.push_back(c.unicode() < 0x80 ? static_cast<char>(c.unicode()) : '\xFF');
  }
  return bytes;
}

TForm1::TForm1(Dialogs& dialogs, QWidget* parent) : QMainWindow(parent), dialogs_(dialogs) {
  InitResources();
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Dravel - QUAV - V 1.0"));
  setWindowIcon(QIcon(QStringLiteral(":/quav/icons/quav.svg")));
  // Where the design's font is missing, the closest in width stands in for it, so the labels
  // fit the places the design gives them.
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                              QStringLiteral("Arial"), QStringLiteral("Nimbus Sans")});
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(kDesignPixelSize);
  setFont(font);

  // The design's inside is fixed; a smaller window scrolls it, a larger one leaves it in place.
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // A click on a control that takes no focus hands it to the nearest parent that does; the scroll
  // area must not be one, or an image button would take the focus from a spin field (which then
  // pulls a typed number within its bounds) and Tab would stop on an invisible widget.
  scroll->setFocusPolicy(Qt::NoFocus);
  client_ = new QWidget;
  client_->setObjectName(QStringLiteral("client"));
  client_->setMinimumSize(574, 299);
  scroll->setWidget(client_);
  scroll->setWidgetResizable(true);
  setCentralWidget(scroll);

  createFileBox();
  createSettingsBox();
  createCommandButtons();
  createList();
  createStatusBar();
  fitFontToLabels();
  setTabOrderChain();
  connectCommands();
  createShortcuts();
  acceptFileDrops();
  FormCreate();

  resize(574, 321);
  move(310, 354);
  EDCERCO->setFocus();
  EDCERCO->selectAll();
}

TForm1::~TForm1() {
  waitForScan();
}

void TForm1::FormCreate() {
  ProgramFolder = QCoreApplication::applicationDirPath();
  if (!ProgramFolder.endsWith(u'/')) ProgramFolder += u'/';
}

void TForm1::createFileBox() {
  GroupBox2 = Place(new FrameBox(QStringLiteral("  File  "), client_), "GroupBox2", 5, 0, 351, 46);
  EDNF = Place(new QLineEdit(GroupBox2), "EDNF", 10, 15, 281, 21);
  EDNF->setReadOnly(true);
  SBNAV = Place(ImageButton(GroupBox2, QString(), QStringLiteral(":/quav/icons/folder.svg")),
                "SBNAV", 320, 15, 23, 22);
}

void TForm1::createSettingsBox() {
  GroupBox1 =
      Place(new FrameBox(QStringLiteral("  Estraggo stringhe  delimitate da ...  "), client_),
            "GroupBox1", 5, 55, 356, 196);
  AddLabel(GroupBox1, "Label1", QStringLiteral("Cerco"), 5, 25);
  EDCERCO = Place(new QLineEdit(QStringLiteral("@"), GroupBox1), "EDCERCO", 120, 20, 146, 21);
  EDCERCO->setToolTip(QStringLiteral("Una parola lunga a piacere"));
  AddLabel(GroupBox1, "Label2", QStringLiteral("Arretro fino al carattere"), 5, 50);
  EDINI = Place(new QLineEdit(GroupBox1), "EDINI", 120, 45, 31, 21);
  EDINI->setMaxLength(1);
  EDINI->setToolTip(QStringLiteral("Un carattere singolo"));
  AddLabel(GroupBox1, "Label5", QStringLiteral("per max"), 175, 50);
  PBMAXC = Place(new SpinField(1, 100, kDefaults.MaxBack, GroupBox1), "PBMAXC", 220, 45, 46, 22);
  AddLabel(GroupBox1, "Label6", QStringLiteral("caratteri"), 275, 50);
  CBINISPACE =
      Place(new QCheckBox(QStringLiteral("spazio"), GroupBox1), "CBINISPACE", 120, 70, 56, 17);
  CBINISPACE->setChecked(true);
  AddLabel(GroupBox1, "Label3", QStringLiteral("Avanzo fino a (max 10)"), 5, 100);
  EDFINO = Place(new QLineEdit(QString::fromStdString(kDefaults.Terminators), GroupBox1), "EDFINO",
                 120, 95, 146, 21);
  EDFINO->setToolTip(
      QStringLiteral("Una serie di max 10 parole, lunghe a piacere, separate da  ;"));
  AddLabel(GroupBox1, "Label7", QStringLiteral("compreso"), 275, 100);
  AddLabel(GroupBox1, "Label9", QStringLiteral("per max"), 75, 125);
  PBMAXA = Place(new SpinField(3, 100, kDefaults.MaxAhead, GroupBox1), "PBMAXA", 120, 120, 56, 22);
  AddLabel(GroupBox1, "Label10", QStringLiteral("caratteri avanti"), 190, 125);
  AddLabel(GroupBox1, "Label4",
           QStringLiteral("Nota: il file viene letto in chilometrico, eliminando tutti i CR-LF"), 5,
           160);
  AddLabel(GroupBox1, "Label8",
           QStringLiteral("Vengono eliminazi tutti i caratteri esterni al range [spazio - z]"), 5,
           175);
  SETDEF =
      Place(new QPushButton(QStringLiteral("Defaults"), GroupBox1), "SETDEF", 300, 165, 51, 21);
  SETDEF->setToolTip(QStringLiteral("Set di tutti i campi ai valori di Default"));
}

namespace {

// Where a label's text must end: before the nearest control to its right on the same line, or
// before the frame of its group box.
int LabelLimit(const QLabel* label) {
  const QWidget* parent = label->parentWidget();
  int limit = parent->width() - 2;
  for (const QObject* child : parent->children()) {
    const auto* w = qobject_cast<const QWidget*>(child);
    if (w == nullptr || w == label || w->x() <= label->x()) continue;
    const bool sameLine =
        w->y() < label->geometry().bottom() && label->y() < w->geometry().bottom();
    if (sameLine) limit = std::min(limit, w->x());
  }
  return limit;
}

}  // namespace

void TForm1::fitFontToLabels() {
  // The labels' places were made for the design's font, which few systems have; the font that
  // stands in for it may be wider. Its largest pixel size at which every label ends before the
  // control to its right keeps the design's look.
  const QList<QLabel*> labels = client_->findChildren<QLabel*>();
  for (int pixels = kDesignPixelSize; pixels >= kSmallestPixelSize; --pixels) {
    QFont smaller = font();
    smaller.setPixelSize(pixels);
    setFont(smaller);
    bool fits = true;
    for (QLabel* label : labels) {
      label->adjustSize();
      fits = fits && label->geometry().right() + kLabelGap < LabelLimit(label);
    }
    if (fits) return;
  }
}

void TForm1::createCommandButtons() {
  SBEXT = Place(ImageButton(client_, QStringLiteral("ESTRAI DATI"),
                            QStringLiteral(":/quav/icons/extract.svg")),
                "SBEXT", 5, 260, 116, 32);
  SBEXT->setEnabled(false);
  SALVA = Place(ImageButton(client_, QStringLiteral("SALVA IN FILE"),
                            QStringLiteral(":/quav/icons/save.svg")),
                "SALVA", 135, 260, 111, 32);
  SALVA->setEnabled(false);
  EXIT =
      Place(ImageButton(client_, QStringLiteral("ESCI"), QStringLiteral(":/quav/icons/exit.svg")),
            "EXIT", 260, 260, 71, 32);
}

void TForm1::createList() {
  model_ = new ResultModel(resultList_, this);
  LISTA = Place(new QListView(client_), "LISTA", 365, 5, 206, 291);
  LISTA->setModel(model_);
  LISTA->setUniformItemSizes(true);
  // Laying out millions of rows at once would hold the window for a good part of a second: the
  // first rows come at once, so the first screenful shows with the count, and the rest follow
  // a batch at a time while the window keeps drawing.
  LISTA->setLayoutMode(QListView::Batched);
  LISTA->setBatchSize(kLayoutBatch);
  LISTA->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  LISTA->setTextElideMode(Qt::ElideNone);
  LISTA->setWordWrap(false);
  LISTA->setEditTriggers(QAbstractItemView::NoEditTriggers);
  LISTA->setSelectionMode(QAbstractItemView::ExtendedSelection);
  LISTA->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* copy = new QAction(QStringLiteral("Copia"), LISTA);
  copy->setShortcut(QKeySequence::Copy);
  copy->setShortcutContext(Qt::WidgetShortcut);
  connect(copy, &QAction::triggered, this, &TForm1::copySelection);
  auto* all = new QAction(QStringLiteral("Seleziona tutto"), LISTA);
  all->setShortcut(QKeySequence::SelectAll);
  all->setShortcutContext(Qt::WidgetShortcut);
  connect(all, &QAction::triggered, LISTA, &QListView::selectAll);
  LISTA->addActions({copy, all});
}

void TForm1::createStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName(QStringLiteral("SB1"));
  bar->setFixedHeight(22);
  bar->setSizeGripEnabled(true);
  bar->setAutoFillBackground(true);
  QPalette palette = bar->palette();
  palette.setColor(QPalette::Window, QColor(0xC0, 0xC0, 0xC0));
  bar->setPalette(palette);
  bar->setFont(QFont());  // the system's status-bar font
  panels_ = new StatusPanels;
  countPanel_ = panels_->countPanel();
  messagePanel_ = panels_->messagePanel();
  bar->addWidget(panels_, 1);
  // Often enough for the bar to move smoothly, and for the window to look alive on a pipe.
  progressTimer_ = new QTimer(this);
  progressTimer_->setInterval(50);
  connect(progressTimer_, &QTimer::timeout, this, &TForm1::showProgress);
}

void TForm1::setTabOrderChain() {
  const QWidget* chain[] = {EDCERCO, EDINI,  EDFINO, PBMAXC, CBINISPACE,
                            PBMAXA,  SETDEF, EDNF,   LISTA};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    setTabOrder(const_cast<QWidget*>(chain[i]), const_cast<QWidget*>(chain[i + 1]));
  }
}

void TForm1::connectCommands() {
  connect(SBNAV, &QToolButton::clicked, this, [this] { guarded(&TForm1::SBNAVClick); });
  connect(SBEXT, &QToolButton::clicked, this, [this] { guarded(&TForm1::SBEXTClick); });
  connect(SALVA, &QToolButton::clicked, this, [this] { guarded(&TForm1::SALVAClick); });
  connect(SETDEF, &QPushButton::clicked, this, [this] { guarded(&TForm1::SETDEFClick); });
  connect(EXIT, &QToolButton::clicked, this, [this] { guarded(&TForm1::EXITClick); });
}

void TForm1::createShortcuts() {
  // Like the image buttons they take no focus, so a number being typed stays as typed; a
  // disabled button's shortcut does nothing.
  const struct {
    QToolButton* button;
    QKeySequence keys;
    const char* hint;
  } shortcuts[] = {
      {SBNAV, QKeySequence(Qt::CTRL | Qt::Key_O), "Scegli il file"},
      {SBEXT, QKeySequence(Qt::Key_F5), "Estrai i dati"},
      {SALVA, QKeySequence(Qt::CTRL | Qt::Key_S), "Salva l'elenco in un file"},
      {EXIT, QKeySequence(Qt::CTRL | Qt::Key_Q), "Esci dal programma"},
  };
  for (const auto& s : shortcuts) {
    auto* action = new QAction(this);
    action->setShortcut(s.keys);
    action->setShortcutContext(Qt::WindowShortcut);
    QToolButton* button = s.button;
    connect(action, &QAction::triggered, button, [button] {
      if (button->isEnabled()) button->click();
    });
    addAction(action);
    button->setToolTip(QStringLiteral("%1 (%2)").arg(QString::fromUtf8(s.hint),
                                                     s.keys.toString(QKeySequence::NativeText)));
  }
  // Esc stops a running scan, whichever control has the focus.
  stopAction_ = new QAction(this);
  stopAction_->setShortcut(QKeySequence(Qt::Key_Escape));
  stopAction_->setShortcutContext(Qt::WindowShortcut);
  stopAction_->setEnabled(false);
  connect(stopAction_, &QAction::triggered, this, &TForm1::stopScan);
  addAction(stopAction_);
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

// The file a drag carries, if it is a local file that is not a folder; the first of several.
std::optional<QString> DroppedFile(const QMimeData* data) {
  if (data == nullptr || !data->hasUrls() || data->urls().isEmpty()) return std::nullopt;
  const QUrl url = data->urls().constFirst();
  if (!url.isLocalFile()) return std::nullopt;
  const QString fileName = url.toLocalFile();
  if (fileName.isEmpty() || QFileInfo(fileName).isDir()) return std::nullopt;
  return fileName;
}

}  // namespace

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDragMoveEvent*>(event);
      // Only a local file may land; anything else, text included, is refused everywhere. It is
      // a choice of the input, which waits while a scan runs.
      if (!scanning() && DroppedFile(drag->mimeData())) {
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
      } else {
        drag->ignore();
      }
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (const auto fileName = DroppedFile(drop->mimeData()); fileName && !scanning()) {
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        EDNF->setText(*fileName);
        openName_ = *fileName;  // the open dialog offers it next, as if chosen there
        SBEXT->setEnabled(true);
      } else {
        drop->ignore();
      }
      return true;
    }
    default:
      return QMainWindow::eventFilter(watched, event);
  }
}

QString TForm1::selectedItemsText() const {
  const QItemSelection selection = LISTA->selectionModel()->selection();
  // Ranges of an extended selection come in the order they were made and may touch; marking rows
  // first gives list order without sorting every index.
  std::vector<bool> chosen(static_cast<std::size_t>(model_->rowCount()), false);
  for (const QItemSelectionRange& range : selection) {
    for (int row = range.top(); row <= range.bottom(); ++row) {
      chosen[static_cast<std::size_t>(row)] = true;
    }
  }
  std::string text;
  std::size_t row = 0;
  resultList_.ForEach([&](std::string_view item) {
    if (row < chosen.size() && chosen[row]) {
      text.append(item);
      text.push_back('\n');
    }
    ++row;
  });
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

void TForm1::copySelection() {
  const QString text = selectedItemsText();
  if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

void TForm1::guarded(void (TForm1::*handler)()) {
  QString message;
  try {
    (this->*handler)();
    return;
  } catch (const Error& e) {
    message = QString::fromLocal8Bit(e.DisplayText());
  } catch (const std::bad_alloc&) {
    message = QStringLiteral("Out of memory.");
  } catch (const std::exception& e) {
    message = QString::fromLocal8Bit(Error::WithFullStop(e.what()));
  }
  dialogs_.showError(this, ApplicationTitle(QCoreApplication::applicationFilePath()), message);
}

FileRequest TForm1::fileRequest(const QStringList& filters, const QString& lastFilter,
                                const QString& lastName) const {
  // Both dialogs open in the program's folder every time, with the choice and the name of their
  // last use.
  return FileRequest{ProgramFolder, filters, lastFilter.isEmpty() ? filters.first() : lastFilter,
                     lastName};
}

void TForm1::SBNAVClick() {
  const auto answer = dialogs_.openFile(this, fileRequest(kOpenFilters, openFilter_, openName_));
  if (!answer) return;
  openFilter_ = answer->selectedFilter;
  openName_ = answer->fileName;
  EDNF->setText(answer->fileName);
  SBEXT->setEnabled(true);
}

// One scan on the worker thread: its own copies of everything it reads, and what it gives back.
// The window owns it and waits for the thread before letting it go.
struct TForm1::ScanJob {
  std::string fileName;
  TScanSettings settings;
  KeyArray keys;
  int keyCount = 0;
  ScanControl control;
  ResultList found;
  ScanOutcome outcome;
  std::exception_ptr error;
  std::thread thread;

  void run() {
    try {
      StreamOptions options;
      options.control = &control;
      outcome = ScanFile(fileName, ScanRules(settings, keys, keyCount), found, options);
      // The list sorts itself the first time it is read; reading it here does that on this
      // thread, so that the window shows millions of items without a pause.
      if (!outcome.stopped && !found.empty()) static_cast<void>(found[0]);
    } catch (...) {
      error = std::current_exception();
    }
  }
};

void TForm1::SBEXTClick() {
  if (job_) return;
  TScanSettings settings;
  settings.StartChar = CBINISPACE->isChecked() ? std::string(" ") : EngineBytes(EDINI->text());
  settings.Terminators = EngineBytes(EDFINO->text());
  const ExtKeysResult split = ExtKeys(settings.Terminators, Keys);
  KeyCount = split.count;
  setScanMessage(split.truncated
                     ? QStringLiteral("Messaggi : più di 10 parole di fine, usate solo le prime 10")
                     : QString());

  model_->beginChange();
  resultList_.Clear();
  model_->endChange();

  settings.SearchWord = EngineBytes(EDCERCO->text());
  settings.MaxBack = PBMAXC->value();
  settings.MaxAhead = PBMAXA->value();
  OccurrenceCount = 0;

  auto job = std::make_unique<ScanJob>();
  job->fileName = QFile::encodeName(EDNF->text()).toStdString();
  job->settings = std::move(settings);
  job->keys = Keys;
  job->keyCount = KeyCount;
  ScanJob* running = job.get();
  // The open happens there too: a FIFO without a writer, or a slow device, holds only the worker.
  job->thread = std::thread([this, running] {
    running->run();
    // Posted to the window's thread; dropped if the window is gone by then.
    QMetaObject::invokeMethod(
        this, [this] { guarded(&TForm1::scanEnded); }, Qt::QueuedConnection);
  });
  job_ = std::move(job);
  setScanning(true);
}

void TForm1::setScanning(bool scanning) {
  if (scanning) {
    salvaBeforeScan_ = SALVA->isEnabled();
    focusBeforeScan_ = focusWidget();
  }
  for (QWidget* command : {static_cast<QWidget*>(SBNAV), static_cast<QWidget*>(SBEXT),
                           static_cast<QWidget*>(SALVA), static_cast<QWidget*>(SETDEF)}) {
    command->setEnabled(!scanning);
  }
  // The settings are shown as the scan read them, greyed, so that nothing typed meanwhile seems
  // to be in use. Greyed as one group, a control in it that had the focus just loses it (a spin
  // field keeps its text as typed), instead of passing it on to the next one as it is greyed.
  GroupBox1->setEnabled(!scanning);
  if (scanning) {
    focusDuringScan_ = focusWidget();
  } else {
    SALVA->setEnabled(salvaBeforeScan_);
    if (focusBeforeScan_ && focusBeforeScan_ != focusDuringScan_ &&
        focusWidget() == focusDuringScan_ && focusBeforeScan_->isEnabled()) {
      focusBeforeScan_->setFocus(Qt::OtherFocusReason);
    }
  }
  stopAction_->setEnabled(scanning);
  QProgressBar* bar = panels_->progressBar();
  bar->setRange(0, 0);
  panels_->setProgressVisible(scanning);
  if (scanning) {
    QApplication::setOverrideCursor(Qt::BusyCursor);
    progressTimer_->start();
  } else {
    progressTimer_->stop();
    QApplication::restoreOverrideCursor();
  }
}

void TForm1::showProgress() {
  if (!job_) return;
  const std::uint64_t total = job_->control.Total();
  QProgressBar* bar = panels_->progressBar();
  const std::uint64_t done = job_->control.Consumed();
  // A pipe or a device has no size, and a file read to its end still has its list to sort: the
  // bar then only shows that the scan is alive.
  if (total == 0 || done >= total) {
    bar->setRange(0, 0);
    return;
  }
  constexpr int kSteps = 1000;
  bar->setRange(0, kSteps);
  bar->setValue(static_cast<int>(done * kSteps / total));
}

void TForm1::stopScan() {
  if (job_) job_->control.RequestStop();
}

void TForm1::scanEnded() {
  if (!job_) return;  // already waited for when the window closed
  job_->thread.join();
  const std::unique_ptr<ScanJob> job = std::move(job_);
  setScanning(false);
  // A failed scan leaves the list empty and the count and SALVA as they were.
  if (job->error) std::rethrow_exception(job->error);
  if (job->outcome.stopped) {
    setScanMessage(QStringLiteral("Messaggi : scansione interrotta"));
    return;
  }
  // List, count and SALVA change together, before the next repaint; the view lays the first
  // rows out now rather than at its next turn, which would show the count first.
  model_->beginChange();
  resultList_ = std::move(job->found);
  model_->endChange();
  LISTA->doItemsLayout();
  OccurrenceCount = job->outcome.count;
  countPanel_->setText(QStringLiteral("Numero occorrenze estratte : ") +
                       QString::number(OccurrenceCount));
  SALVA->setEnabled(OccurrenceCount >= 1);
}

void TForm1::waitForScan() {
  if (!job_) return;
  job_->control.RequestStop();
  job_->thread.join();
  job_.reset();
  setScanning(false);
}

void TForm1::closeEvent(QCloseEvent* event) {
  // Closing ends the program: a running scan is stopped and waited for, never left running on
  // the window's data.
  waitForScan();
  QMainWindow::closeEvent(event);
}

void TForm1::setScanMessage(const QString& message) {
  // What a scan says is about that scan: the next one replaces it, with the bare caption when it
  // has nothing to say. Other messages, such as where the list was saved, stay.
  if (!message.isEmpty()) {
    messagePanel_->setText(message);
    scanMessageShown_ = true;
  } else if (scanMessageShown_) {
    messagePanel_->setText(kMessageCaption);
    scanMessageShown_ = false;
  }
}

void TForm1::SALVAClick() {
  const auto answer = dialogs_.saveFile(this, fileRequest(kSaveFilters, saveFilter_, saveName_));
  if (!answer) return;
  saveFilter_ = answer->selectedFilter;
  const QString fileName = WithDefaultExtension(answer->fileName);
  saveName_ = fileName;
  resultList_.SaveToFile(QFile::encodeName(fileName).toStdString());
  messagePanel_->setText(QStringLiteral("Dati salvati nel file ") + fileName);
  scanMessageShown_ = false;
}

void TForm1::SETDEFClick() {
  EDFINO->setText(QString::fromStdString(kDefaults.Terminators));
  EDCERCO->setText(QString::fromStdString(kDefaults.SearchWord));
  EDINI->clear();
  CBINISPACE->setChecked(true);
  PBMAXC->setValue(kDefaults.MaxBack);
  PBMAXA->setValue(kDefaults.MaxAhead);
}

void TForm1::EXITClick() {
  if (dialogs_.confirm(this, QStringLiteral("Confirm"), QStringLiteral("Esco dal programma ? "))) {
    close();
  }
}

}  // namespace quav::ui
