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
#include <QMoveEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyle>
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
#include "ui/result_view.h"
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
  // Drawn at the sizes the buttons show them at on screens of one to three device pixels a
  // pixel, so that none is scaled from another size and blurred.
  for (const int side : {16, 20, 24, 25, 30, 32, 40, 48, 50, 60, 64}) {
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
  placeOnScreen();
  EDCERCO->setFocus();
  EDCERCO->selectAll();
}

// One save on the worker thread: the list it writes, shared with the window, which may show
// another one meanwhile.
struct TForm1::SaveJob {
  std::shared_ptr<const ResultList> list;
  std::string fileName;
  QString shownName;
  std::exception_ptr error;
  std::thread thread;
};

// Ctrl+C on the worker thread: the selected rows of the list it began with, gathered as bytes
// for the clipboard.
struct TForm1::CopyJob {
  std::shared_ptr<const ResultList> list;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;  // first and last, in list order
  QByteArray text;
  std::exception_ptr error;
  std::thread thread;
};

TForm1::~TForm1() {
  waitForScan();
  if (save_) save_->thread.join();
  if (copy_) copy_->thread.join();
}

void TForm1::placeOnScreen() {
  // The design's place, in the desktop's own pixels (a screen scaled by two shows it at twice
  // the distance), but never where part of the window would be off the screen: a small or
  // scaled screen moves it up and left as far as needed, and no farther.
  const QScreen* target = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  QRect frame = frameGeometry();
  frame.moveTopLeft(QPoint(310, 354));
  if (target != nullptr) {
    const QRect room = target->availableGeometry();
    frame.moveRight(std::min(frame.right(), room.right()));
    frame.moveBottom(std::min(frame.bottom(), room.bottom()));
    frame.moveLeft(std::max(frame.left(), room.left()));
    frame.moveTop(std::max(frame.top(), room.top()));
  }
  move(frame.topLeft());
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
  // control to its right, and the check box shows its caption whole, keeps the design's look.
  // The font is measured as the style gives it: a style sheet gives each control the font of
  // its own rules rather than the window's, so each control is given the size itself.
  const QList<QLabel*> labels = client_->findChildren<QLabel*>();
  const QList<QWidget*> controls = client_->findChildren<QWidget*>();
  for (int pixels = kDesignPixelSize; pixels >= kSmallestPixelSize; --pixels) {
    QFont smaller = font();
    smaller.setPixelSize(pixels);
    setFont(smaller);
    for (QWidget* control : controls) {
      QFont own = control->font();
      own.setPixelSize(pixels);
      control->setFont(own);
      control->ensurePolished();
    }
    const QStyle* style = CBINISPACE->style();
    bool fits = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, CBINISPACE) +
                    style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, CBINISPACE) +
                    CBINISPACE->fontMetrics().horizontalAdvance(CBINISPACE->text()) <
                CBINISPACE->width();
    for (QLabel* label : labels) {
      label->adjustSize();
      fits = fits && label->geometry().right() + kLabelGap < LabelLimit(label);
    }
    if (fits) return;
  }
}

void TForm1::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // A style sheet set while the window is open changes the fonts the labels were fitted to.
  if (event->type() == QEvent::StyleChange && !refitting_) {
    refitting_ = true;
    fitFontToLabels();
    refitting_ = false;
  }
}

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!placed_ && frameGeometry().size() != size()) {
    placed_ = true;
    placeOnScreen();
  }
}

void TForm1::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  // The frame the desktop draws round the window is known only once it is shown: then the
  // window is placed again, with its frame, once.
  if (!placed_ && isVisible() && frameGeometry().size() != size()) {
    placed_ = true;
    placeOnScreen();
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
  model_ = new ResultModel(this);
  LISTA = Place(new ResultView(client_), "LISTA", 365, 5, 206, 291);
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

namespace {

// The selected rows of `view`, as first and last row of each stretch, in list order and apart.
std::vector<std::pair<std::uint64_t, std::uint64_t>> SelectedRows(const QListView* view) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
  for (const QItemSelectionRange& range : view->selectionModel()->selection()) {
    rows.emplace_back(range.top(), range.bottom());
  }
  // Ranges of an extended selection come in the order they were made and may touch.
  std::sort(rows.begin(), rows.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> apart;
  for (const auto& row : rows) {
    if (!apart.empty() && row.first <= apart.back().second + 1) {
      apart.back().second = std::max(apart.back().second, row.second);
    } else {
      apart.push_back(row);
    }
  }
  return apart;
}

// Calls `take(item, copies)` for every distinct item of `list` with the number of its copies
// among `rows` (see SelectedRows), when there are any.
template <typename Take>
void ForSelected(const ResultList& list,
                 const std::vector<std::pair<std::uint64_t, std::uint64_t>>& rows, Take&& take) {
  std::size_t next = 0;
  std::uint64_t row = 0;
  list.ForEachDistinct([&](std::string_view item, std::uint64_t count) {
    const std::uint64_t end = row + count;  // the item's copies are the rows [row, end)
    while (next < rows.size() && rows[next].second < row) ++next;
    std::uint64_t copies = 0;
    for (std::size_t k = next; k < rows.size() && rows[k].first < end; ++k) {
      copies += std::min(end - 1, rows[k].second) - std::max(row, rows[k].first) + 1;
    }
    if (copies > 0) take(item, copies);
    row = end;
  });
}

// The selected items, one per line (LF), as the bytes the clipboard is given: the text is
// counted first and made in one piece, so that it takes its own size and no more.
QByteArray SelectedText(const ResultList& list,
                        const std::vector<std::pair<std::uint64_t, std::uint64_t>>& rows) {
  qsizetype size = 0;
  ForSelected(list, rows, [&](std::string_view item, std::uint64_t copies) {
    size += static_cast<qsizetype>((item.size() + 1) * copies);
  });
  QByteArray text(size, Qt::Uninitialized);
  char* at = text.data();
  ForSelected(list, rows, [&](std::string_view item, std::uint64_t copies) {
    for (; copies > 0; --copies) {
      std::memcpy(at, item.data(), item.size());
      at += item.size();
      *at++ = '\n';
    }
  });
  return text;
}

}  // namespace

QString TForm1::selectedItemsText() const {
  const QByteArray text = SelectedText(*model_->list(), SelectedRows(LISTA));
  return QString::fromLatin1(text);
}

void TForm1::copySelection() {
  // Millions of items take a while to gather: that happens on a worker, and the window goes on
  // drawing. A second Ctrl+C meanwhile waits for the first.
  if (copy_) return;
  auto job = std::make_unique<CopyJob>();
  job->list = model_->list();
  job->rows = SelectedRows(LISTA);
  if (job->rows.empty()) return;
  CopyJob* running = job.get();
  job->thread = std::thread([this, running] {
    try {
      running->text = SelectedText(*running->list, running->rows);
    } catch (...) {
      running->error = std::current_exception();
    }
    QMetaObject::invokeMethod(
        this, [this] { guarded(&TForm1::copyEnded); }, Qt::QueuedConnection);
  });
  copy_ = std::move(job);
}

void TForm1::copyEnded() {
  if (!copy_) return;
  copy_->thread.join();
  const std::unique_ptr<CopyJob> job = std::move(copy_);
  if (job->error) std::rethrow_exception(job->error);
  if (job->text.isEmpty()) return;
  // The clipboard takes the bytes as they are, plain ASCII text, with no conversion on this
  // thread.
  auto* text = new QMimeData;
  text->setData(QStringLiteral("text/plain"), job->text);
  QGuiApplication::clipboard()->setMimeData(text);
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
  std::shared_ptr<ResultList> found = std::make_shared<ResultList>();
  ScanOutcome outcome;
  std::exception_ptr error;
  std::thread thread;

  void run() {
    try {
      StreamOptions options;
      options.control = &control;
      outcome = ScanFile(fileName, ScanRules(settings, keys, keyCount), *found, options);
      // Sorted here, so that the window shows millions of items without a pause.
      if (!outcome.stopped) found->Sort();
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

  model_->setList(std::make_shared<const ResultList>());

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
    focusMovedDuringScan_ = false;
  }
  for (QWidget* command : {static_cast<QWidget*>(SBNAV), static_cast<QWidget*>(SBEXT),
                           static_cast<QWidget*>(SALVA), static_cast<QWidget*>(SETDEF)}) {
    command->setEnabled(!scanning);
  }
  // The settings are shown as the scan read them, greyed, so that nothing typed meanwhile seems
  // to be in use. Greyed as one group, a control in it that had the focus just loses it (a spin
  // field keeps its text as typed), instead of passing it on to the next one as it is greyed.
  GroupBox1->setEnabled(!scanning);
  if (!scanning) {
    SALVA->setEnabled(salvaBeforeScan_);
    // Back where it was, unless the user put it elsewhere meanwhile.
    if (focusBeforeScan_ && !focusMovedDuringScan_ && focusBeforeScan_->isEnabled()) {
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
  model_->setList(std::move(job->found));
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
  // the window's data; a save is never cut short, and is waited for to its end.
  waitForScan();
  if (save_) {
    save_->thread.join();
    guarded(&TForm1::saveEnded);  // a failed save is still told before the window goes
  }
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
  if (save_) return;
  const auto answer = dialogs_.saveFile(this, fileRequest(kSaveFilters, saveFilter_, saveName_));
  if (!answer) return;
  saveFilter_ = answer->selectedFilter;
  const QString fileName = WithDefaultExtension(answer->fileName);
  saveName_ = fileName;
  // Written and flushed on a worker: the window goes on drawing, and shows that it saves.
  auto job = std::make_unique<SaveJob>();
  job->list = model_->list();
  job->fileName = QFile::encodeName(fileName).toStdString();
  job->shownName = fileName;
  SaveJob* running = job.get();
  job->thread = std::thread([this, running] {
    try {
      running->list->SaveToFile(running->fileName);
    } catch (...) {
      running->error = std::current_exception();
    }
    QMetaObject::invokeMethod(
        this, [this] { guarded(&TForm1::saveEnded); }, Qt::QueuedConnection);
  });
  save_ = std::move(job);
  setSaving(true);
}

void TForm1::setSaving(bool saving) {
  // A scan would replace the list being saved, a second save would write it twice.
  SBEXT->setEnabled(!saving && !EDNF->text().isEmpty());
  SALVA->setEnabled(!saving);
  panels_->progressBar()->setRange(0, 0);
  panels_->setProgressVisible(saving);
  if (saving) {
    QApplication::setOverrideCursor(Qt::BusyCursor);
  } else {
    QApplication::restoreOverrideCursor();
  }
}

void TForm1::saveEnded() {
  if (!save_) return;
  if (save_->thread.joinable()) save_->thread.join();
  const std::unique_ptr<SaveJob> job = std::move(save_);
  setSaving(false);
  // A failed save leaves the second panel as it was.
  if (job->error) std::rethrow_exception(job->error);
  messagePanel_->setText(QStringLiteral("Dati salvati nel file ") + job->shownName);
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
