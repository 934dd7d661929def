#include "ui/main_window.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMoveEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QStatusBar>
#include <QStyle>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/error.h"
#include "ui/frame_box.h"
#include "ui/main_window_jobs.h"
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

TForm1::~TForm1() {
  waitForScan();
  if (left_) left_->thread.join();
  if (save_) save_->thread.join();
  if (copy_) copy_->thread.join();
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
