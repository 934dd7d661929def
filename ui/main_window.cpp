#include "ui/main_window.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QAccessible>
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
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "engine/addresses/address_rules.h"
#include "engine/error.h"
#include "engine/list_formats.h"
#include "engine/stream_scan.h"
#include "inputs/folder_walk.h"
#include "inputs/readers.h"
#include "inputs/scan_inputs.h"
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
// The address rules read any kind of file, and save the counts too.
const QStringList kAddressOpenFilters = {QStringLiteral("Tutti i files (*)"),
                                         QStringLiteral("Testo (*.txt)")};
const QString kCsvFilter = QStringLiteral("CSV con conteggi (*.csv)");
const QStringList kAddressSaveFilters = {QStringLiteral("Testo (*.txt)"), kCsvFilter,
                                         QStringLiteral("Tutti i Files (*)")};
// The inputs an error box names one by one; the rest are counted.
constexpr std::size_t kNamedFailures = 20;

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

// The room a check box needs for its box and its whole caption.
int CheckBoxWidth(const QCheckBox* box) {
  const QStyle* style = box->style();
  return style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
         style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box) +
         box->fontMetrics().horizontalAdvance(box->text());
}

// 17 high, as wide as its caption needs.
void FitCheckBox(QCheckBox* box) {
  box->resize(CheckBoxWidth(box) + 4, 17);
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

// The size to ask for a window whose inside is `inside`, on a screen of `ratio` device pixels a
// pixel: at a fractional ratio the desktop makes whole device pixels of it, rounding down as
// readily as up, and a window one device pixel short shows scroll bars over its inside. One pixel
// more each way covers the inside whichever way it rounds.
QSize CoveringSize(QSize inside, qreal ratio) {
  const bool whole = std::abs(ratio - std::round(ratio)) < 1e-6;
  return whole ? inside : inside + QSize(1, 1);
}

// Adds `extension` to a name whose last part has none, as the save dialog does.
QString WithDefaultExtension(const QString& fileName, const QString& extension) {
  return QFileInfo(fileName).fileName().contains(u'.') ? fileName : fileName + extension;
}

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

// An input error as the command line words it, with the system's own reason where the system
// gave one ("box.txt: No such file or directory" rather than "box.txt: File not found").
std::string WithSystemReason(const Error& e) {
  constexpr int kLockedByOther = 32;
  if (e.kind() != ErrorKind::kInOut || (e.systemError() == 0 && e.code() != kLockedByOther)) {
    return e.DisplayText();
  }
  const std::string reason = e.code() == kLockedByOther ? "locked for writing by another program"
                                                        : std::strerror(e.systemError());
  const std::string message = e.what();
  const std::string table = InOutError(e.code()).what();
  if (message == table) return reason;
  if (message.ends_with(": " + table)) {
    return message.substr(0, message.size() - table.size()) + reason;
  }
  return e.DisplayText();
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
  nameForAssistiveTools();
  connectCommands();
  createShortcuts();
  acceptFileDrops();
  FormCreate();

  resize(CoveringSize(QSize(574, 321), devicePixelRatioF()));
  placeOnScreen();
  EDCERCO->setFocus();
  EDCERCO->selectAll();
}

// One save on the worker thread: the list it writes, shared with the window, which may show
// another one meanwhile.
struct TForm1::SaveJob {
  std::shared_ptr<const ResultList> list;
  std::shared_ptr<const ResultList> counts;  // set: the CSV file of these, not the list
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
  // Below the settings it replaces, on the free line above the two notes.
  CBINDIRIZZI = new QCheckBox(QStringLiteral("Solo indirizzi e-mail validi"), GroupBox1);
  CBINDIRIZZI->setObjectName(QStringLiteral("CBINDIRIZZI"));
  CBINDIRIZZI->setToolTip(
      QStringLiteral("Indirizzi completi e verificati; legge posta, archivi e cartelle"));
  CBINDIRIZZI->move(5, 143);
  FitCheckBox(CBINDIRIZZI);
  ruleControls_ = {EDCERCO, EDINI, EDFINO, PBMAXC, CBINISPACE, PBMAXA};
  for (const char* label :
       {"Label1", "Label2", "Label3", "Label5", "Label6", "Label7", "Label9", "Label10"}) {
    ruleControls_.push_back(GroupBox1->findChild<QLabel*>(QString::fromLatin1(label)));
  }
}

void TForm1::nameForAssistiveTools() {
  // A field's name is its label, the label being its buddy; without one a field inside a group
  // box would be named by the box's caption. The two "per max" fields are named by what they
  // bound, the image button by what it does.
  const struct {
    const char* label;
    QWidget* field;
  } buddies[] = {{"Label1", EDCERCO},
                 {"Label2", EDINI},
                 {"Label3", EDFINO},
                 {"Label5", PBMAXC},
                 {"Label9", PBMAXA}};
  for (const auto& b : buddies) {
    GroupBox1->findChild<QLabel*>(QString::fromLatin1(b.label))->setBuddy(b.field);
  }
  PBMAXC->setAccessibleName(QStringLiteral("Arretro per max caratteri"));
  PBMAXA->setAccessibleName(QStringLiteral("Avanzo per max caratteri avanti"));
  EDNF->setAccessibleName(QStringLiteral("File"));
  SBNAV->setAccessibleName(QStringLiteral("Scegli il file"));
  LISTA->setAccessibleName(QStringLiteral("Elenco estratto"));
  // The status panels and the check boxes are named by their own texts, the panels' count and
  // message included.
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
    FitCheckBox(CBINDIRIZZI);
    bool fits = CheckBoxWidth(CBINISPACE) < CBINISPACE->width() &&
                CBINDIRIZZI->geometry().right() < GroupBox1->width() - 2;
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
  // Silver whatever the desktop's colours, so its text is dark whatever they are: a dark palette
  // would give light grey text on it.
  QPalette palette = bar->palette();
  palette.setColor(QPalette::Window, QColor(0xC0, 0xC0, 0xC0));
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text}) {
    palette.setColor(QPalette::Active, role, Qt::black);
    palette.setColor(QPalette::Inactive, role, Qt::black);
    palette.setColor(QPalette::Disabled, role, QColor(0x60, 0x60, 0x60));
  }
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
  const QWidget* chain[] = {EDCERCO, EDINI,       EDFINO, PBMAXC, CBINISPACE,
                            PBMAXA,  CBINDIRIZZI, SETDEF, EDNF,   LISTA};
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
  connect(CBINDIRIZZI, &QCheckBox::toggled, this, &TForm1::CBINDIRIZZIClick);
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
  return QString::fromUtf8(text);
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
  // Millions of items take seconds: the cursor says the copy is not there yet.
  QApplication::setOverrideCursor(Qt::BusyCursor);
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
  QApplication::restoreOverrideCursor();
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

void TForm1::CBINDIRIZZIClick(bool ticked) {
  // Each control keeps its text: unticked, the exact rules come back as they were.
  for (QWidget* control : ruleControls_) control->setEnabled(!ticked);
}

// One scan on the worker thread: its own copies of everything it reads, and what it gives back.
// The window owns it and waits for the thread before letting it go.
struct TForm1::ScanJob {
  bool addresses = false;
  std::vector<std::string> inputs;  // the address rules read them all, the exact ones the first
  TScanSettings settings;
  KeyArray keys;
  int keyCount = 0;
  ScanControl control;
  std::shared_ptr<ResultList> found = std::make_shared<ResultList>();  // what the list shows
  std::shared_ptr<ResultList> counted;  // the address rules: every address, with its count
  ScanOutcome outcome;
  std::vector<std::string> failures;  // the address rules: inputs not read, and why
  std::vector<std::string> warnings;  // and what was said of those read
  std::exception_ptr error;
  std::thread thread;

  void run() {
    try {
      if (addresses) {
        scanAddresses();
        return;
      }
      StreamOptions options;
      options.control = &control;
      outcome = ScanFile(inputs.front(), ScanRules(settings, keys, keyCount), *found, options);
      // Sorted here, so that the window shows millions of items without a pause.
      if (!outcome.stopped) found->Sort();
    } catch (...) {
      error = std::current_exception();
    }
  }

  // As `quav-scan --addresses -r -z` reads its inputs: folders walked, archives and compressed
  // files opened, mail read as mail, documents as their text. An input that cannot be read is
  // told and the others count.
  void scanAddresses() {
    inputs::WalkOptions walk;
    walk.recursive = true;
    const std::vector<std::string> expanded = inputs::ExpandInputs(
        inputs, walk, [this](const Error& e) { failures.push_back(WithSystemReason(e)); });
    inputs::InputsJob job;
    job.rules = addresses::AddressRules();
    job.decompress = true;
    job.readers = {&inputs::MailReader()};
    for (const inputs::Reader* reader : inputs::DocumentReaders()) job.readers.push_back(reader);
    job.control = &control;
    inputs::ScanReport report = inputs::ScanInputs(expanded, job);
    outcome.stopped = report.stopped;
    if (report.stopped) return;
    for (const inputs::PartResult& part : report.parts) {
      warnings.insert(warnings.end(), part.warnings.begin(), part.warnings.end());
      if (!part.error) continue;
      try {
        std::rethrow_exception(part.error);
      } catch (const Error& e) {
        failures.push_back(WithSystemReason(e));
      } catch (const std::bad_alloc&) {
        failures.push_back(part.name + ": Out of memory.");
      } catch (const std::exception& e) {
        failures.push_back(part.name + ": " + Error::WithFullStop(e.what()));
      }
    }
    report.list.Sort();
    outcome.count = report.total;
    // The list shows each address once; the CSV file gives their counts.
    found = std::make_shared<ResultList>(report.list.Unique());
    counted = std::make_shared<ResultList>(std::move(report.list));
  }
};

TForm1::~TForm1() {
  waitForScan();
  if (left_) left_->thread.join();
  if (save_) save_->thread.join();
  if (copy_) copy_->thread.join();
}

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
  addressCounts_.reset();

  settings.SearchWord = EngineBytes(EDCERCO->text());
  settings.MaxBack = PBMAXC->value();
  settings.MaxAhead = PBMAXA->value();
  OccurrenceCount = 0;

  auto job = std::make_unique<ScanJob>();
  job->addresses = CBINDIRIZZI->isChecked();
  job->inputs = inputs_;
  if (job->addresses) {
    setScanMessage(QString());
  } else if (inputs_.size() > 1) {
    // Chosen for the address rules: the exact ones read one file.
    setScanMessage(QStringLiteral("Messaggi : letto solo il primo di %1 file").arg(inputs_.size()));
  }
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
    // An empty list is never saved: it would replace a file with nothing.
    SALVA->setEnabled(!model_->list()->empty());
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
  // A failed scan leaves the list empty and the count as it was.
  if (job->error) std::rethrow_exception(job->error);
  if (job->outcome.stopped) {
    setScanMessage(QStringLiteral("Messaggi : scansione interrotta"));
    return;
  }
  listOfAddresses_ = job->addresses;
  if (job->addresses) {
    showAddresses(*job);
    return;
  }
  if (job->outcome.shrank) {
    setScanMessage(
        QStringLiteral("Messaggi : il file si è accorciato durante la lettura, elenco parziale"));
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

void TForm1::showAddresses(ScanJob& job) {
  model_->setList(job.found);
  LISTA->doItemsLayout();
  addressCounts_ = std::move(job.counted);
  OccurrenceCount = job.outcome.count;
  countPanel_->setText(QStringLiteral("Numero occorrenze estratte : ") +
                       QString::number(OccurrenceCount));
  SALVA->setEnabled(!model_->list()->empty());
  QString message = QStringLiteral("Messaggi : %1 indirizzi distinti").arg(model_->list()->size());
  if (!job.failures.empty()) message += QStringLiteral("; %1 non letti").arg(job.failures.size());
  if (!job.warnings.empty()) {
    message += QStringLiteral("; ") + QString::fromLocal8Bit(job.warnings.front());
    if (job.warnings.size() > 1)
      message += QStringLiteral(" (e altri %1)").arg(job.warnings.size() - 1);
  }
  setScanMessage(message);
  if (job.failures.empty()) return;
  QStringList lines;
  for (std::size_t i = 0; i < job.failures.size() && i < kNamedFailures; ++i) {
    lines << QString::fromLocal8Bit(job.failures[i]);
  }
  if (job.failures.size() > kNamedFailures) {
    lines << QStringLiteral("e altri %1").arg(job.failures.size() - kNamedFailures);
  }
  dialogs_.showError(this, ApplicationTitle(QCoreApplication::applicationFilePath()),
                     lines.join(u'\n'));
}

void TForm1::waitForScan() {
  if (!job_) return;
  job_->control.RequestStop();
  job_->thread.join();
  job_.reset();
  setScanning(false);
}

void TForm1::closeEvent(QCloseEvent* event) {
  // Closing ends the program: a running scan is stopped, and the window goes at once; its
  // worker, which may take a moment to see the stop, is waited for when the window is
  // destroyed, never left running on the window's data. A save is never cut short, and is
  // waited for to its end.
  if (job_) {
    job_->control.RequestStop();
    left_ = std::move(job_);
    setScanning(false);
  }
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
  // An empty list never replaces a file (SALVA is disabled then; Ctrl+S too).
  if (model_->list()->empty()) return;
  // A list of addresses may also be saved as a CSV file with their counts.
  const QStringList& filters = listOfAddresses_ ? kAddressSaveFilters : kSaveFilters;
  const QString last = filters.contains(saveFilter_) ? saveFilter_ : QString();
  const auto answer = dialogs_.saveFile(this, fileRequest(filters, last, saveName_));
  if (!answer) return;
  saveFilter_ = answer->selectedFilter;
  const bool csv = listOfAddresses_ && answer->selectedFilter == kCsvFilter && addressCounts_;
  const QString fileName =
      WithDefaultExtension(answer->fileName, csv ? QStringLiteral(".csv") : QStringLiteral(".txt"));
  saveName_ = fileName;
  // Written and flushed on a worker: the window goes on drawing, and shows that it saves.
  auto job = std::make_unique<SaveJob>();
  job->list = model_->list();
  if (csv) job->counts = addressCounts_;
  job->fileName = LocalName(fileName);
  job->shownName = fileName;
  SaveJob* running = job.get();
  job->thread = std::thread([this, running] {
    try {
      // Both as quav-scan writes them: the list as -u -o does, the counts as --csv -o does.
      if (running->counts) {
        const ResultList& counts = *running->counts;
        SaveFile(running->fileName, [&counts](const ContentWriter& write) {
          return WriteList(counts, ListFormat::kCsv, write);
        });
      } else {
        running->list->SaveToFile(running->fileName);
      }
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
  SBEXT->setEnabled(!saving && !inputs_.empty());
  SALVA->setEnabled(!saving && !model_->list()->empty());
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
  CBINDIRIZZI->setChecked(false);
  PBMAXC->setValue(kDefaults.MaxBack);
  PBMAXA->setValue(kDefaults.MaxAhead);
}

void TForm1::EXITClick() {
  if (dialogs_.confirm(this, QStringLiteral("Confirm"), QStringLiteral("Esco dal programma ? "))) {
    close();
  }
}

}  // namespace quav::ui
