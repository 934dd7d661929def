/*
 * GoogleTest cases that drive the main window through the Window fixture. They find controls by
 * object name, type into fields, click buttons and shortcuts, and send drag-and-drop events, then
 * read back the list, the two status panels and what the fake dialogs recorded. Most cases write a
 * file with WriteFile, pick it with choose, run scan, and compare listed() and countPanel() with
 * the expected items. Answers queued on dialogs (openAnswers, saveAnswers, confirmAnswers) are
 * used up as the window asks, and the recorded requests, errors and questions show what it asked.
 * Cases that change the application-wide style sheet or palette restore it before they end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QTest>
#include <QToolButton>
#include <QUrl>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "fake_dialogs.h"
#include "qt_printers.h"
#include "test_support.h"
#include "ui/frame_box.h"
#include "ui/main_window.h"
#include "ui/spin_field.h"
#include "window_fixture.h"

namespace quav::ui {
namespace {

using quav::testing::ReadFile;
using quav::testing::TempDir;
using quav::testing::WriteFile;
using testing::Editor;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeDialogs;
using testing::Window;

// Checks every named control against one table: class, parent, placement, text, tooltip and
// enabled state. It then checks what the table cannot hold: check states, read-only and length
// limits, spin ranges, the status panels and the initial focus.
TEST_F(Window, OpensWithEveryControlInPlace) {
  // One expected control, looked up by object name; kind goes to QObject::inherits, so a subclass
  // of the named class also passes.
  struct Row {
    const char* name;
    const char* kind;
    const char* parent;  // nullptr: the window's inside
    QRect geometry;      // width and height 0: as large as the text needs
    QString text;
    QString hint;
    bool enabled;
  };
  // The scan and save buttons start disabled because no file has been chosen and no list exists
  // yet; EXIT alone of the bottom buttons is enabled.
  const Row rows[] = {
      {"GroupBox2", "QGroupBox", nullptr, {5, 0, 351, 46}, "  File  ", "", true},
      {"EDNF", "QLineEdit", "GroupBox2", {10, 15, 281, 21}, "", "", true},
      {"SBNAV", "QToolButton", "GroupBox2", {320, 15, 23, 22}, "", "Scegli il file (Ctrl+O)", true},
      {"GroupBox1",
       "QGroupBox",
       nullptr,
       {5, 55, 356, 196},
       "  Estraggo stringhe  delimitate da ...  ",
       "",
       true},
      {"Label1", "QLabel", "GroupBox1", {5, 25, 0, 0}, "Cerco", "", true},
      {"EDCERCO",
       "QLineEdit",
       "GroupBox1",
       {120, 20, 146, 21},
       "@",
       "Una parola lunga a piacere",
       true},
      {"Label2", "QLabel", "GroupBox1", {5, 50, 0, 0}, "Arretro fino al carattere", "", true},
      {"EDINI", "QLineEdit", "GroupBox1", {120, 45, 31, 21}, "", "Un carattere singolo", true},
      {"Label5", "QLabel", "GroupBox1", {175, 50, 0, 0}, "per max", "", true},
      {"PBMAXC", "quav::ui::SpinField", "GroupBox1", {220, 45, 46, 22}, "40", "", true},
      {"Label6", "QLabel", "GroupBox1", {275, 50, 0, 0}, "caratteri", "", true},
      {"CBINISPACE", "QCheckBox", "GroupBox1", {120, 70, 56, 17}, "spazio", "", true},
      {"Label3", "QLabel", "GroupBox1", {5, 100, 0, 0}, "Avanzo fino a (max 10)", "", true},
      {"EDFINO",
       "QLineEdit",
       "GroupBox1",
       {120, 95, 146, 21},
       ".com;.net;.it;.org",
       "Una serie di max 10 parole, lunghe a piacere, separate da  ;",
       true},
      {"Label7", "QLabel", "GroupBox1", {275, 100, 0, 0}, "compreso", "", true},
      {"Label9", "QLabel", "GroupBox1", {75, 125, 0, 0}, "per max", "", true},
      {"PBMAXA", "quav::ui::SpinField", "GroupBox1", {120, 120, 56, 22}, "30", "", true},
      {"Label10", "QLabel", "GroupBox1", {190, 125, 0, 0}, "caratteri avanti", "", true},
      {"CBINDIRIZZI",
       "QCheckBox",
       "GroupBox1",
       {5, 143, 0, 0},
       "Solo indirizzi e-mail validi",
       "Indirizzi completi e verificati; legge posta, archivi e cartelle",
       true},
      {"Label4",
       "QLabel",
       "GroupBox1",
       {5, 160, 0, 0},
       "Nota: il file viene letto in chilometrico, eliminando tutti i CR-LF",
       "",
       true},
      {"Label8",
       "QLabel",
       "GroupBox1",
       {5, 175, 0, 0},
       "Vengono eliminazi tutti i caratteri esterni al range [spazio - z]",
       "",
       true},
      {"SETDEF",
       "QPushButton",
       "GroupBox1",
       {300, 165, 51, 21},
       "Defaults",
       "Set di tutti i campi ai valori di Default",
       true},
      {"SBEXT",
       "QToolButton",
       nullptr,
       {5, 260, 116, 32},
       "ESTRAI DATI",
       "Estrai i dati (F5)",
       false},
      {"SALVA",
       "QToolButton",
       nullptr,
       {135, 260, 111, 32},
       "SALVA IN FILE",
       "Salva l'elenco in un file (Ctrl+S)",
       false},
      {"EXIT",
       "QToolButton",
       nullptr,
       {260, 260, 71, 32},
       "ESCI",
       "Esci dal programma (Ctrl+Q)",
       true},
      {"LISTA", "QListView", nullptr, {365, 5, 206, 291}, "", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QWidget* w = control(row.name);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->inherits(row.kind));
    // A null parent in the table means the form's client area, not the top-level window itself.
    EXPECT_EQ(w->parentWidget(), row.parent ? control(row.parent) : form.clientArea());
    // Labels and the address check box have a zero size in the table: only their top-left corner
    // is fixed, because their size follows the font in use.
    if (row.geometry.width() == 0) {
      EXPECT_EQ(w->pos(), row.geometry.topLeft());
    } else {
      EXPECT_EQ(w->geometry(), row.geometry);
    }
    // Each cast that matches overwrites text, so a control matching several classes reports the
    // last one. A control with no text-bearing class, such as the list view, keeps the empty
    // string its row expects.
    QString text;
    if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
    if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
    if (auto* s = qobject_cast<SpinField*>(w)) text = s->text();
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(w->toolTip(), row.hint);
    EXPECT_EQ(w->isEnabled(), row.enabled);
  }
  EXPECT_EQ(form.windowTitle(), "Dravel - QUAV - V 1.0");
  EXPECT_TRUE(control<QCheckBox>("CBINISPACE")->isChecked());
  EXPECT_FALSE(control<QCheckBox>("CBINDIRIZZI")->isChecked());
  // The address box's height is checked here because its table row has a zero size, which skips
  // the geometry comparison.
  EXPECT_EQ(control("CBINDIRIZZI")->height(), 17);
  EXPECT_TRUE(edit("EDNF")->isReadOnly());
  EXPECT_EQ(edit("EDINI")->maxLength(), 1);
  EXPECT_EQ(spin("PBMAXC")->minimum(), 1);
  EXPECT_EQ(spin("PBMAXC")->maximum(), 100);
  EXPECT_EQ(spin("PBMAXA")->minimum(), 3);
  EXPECT_EQ(spin("PBMAXA")->maximum(), 100);
  EXPECT_EQ(countPanel(), "Numero occorrenze estratte :");
  EXPECT_EQ(messagePanel(), "Messaggi :");
  EXPECT_EQ(control<QLabel>("SB1Panel0")->width(), 200);
  EXPECT_TRUE(listed().empty());
  // The search field opens with the focus and its default "@" selected, so the first keystrokes
  // replace it.
  EXPECT_EQ(form.focusWidget(), edit("EDCERCO"));
  EXPECT_EQ(edit("EDCERCO")->selectedText(), "@");
  // The program folder is the executable's directory with a trailing slash; the open and save
  // dialogs later start there.
  EXPECT_EQ(form.programFolder(), QCoreApplication::applicationDirPath() + "/");
}

// The named control that holds the keyboard focus (a spin field for its inner text box).
std::string FocusName() {
  QWidget* w = QApplication::focusWidget();
  if (w == nullptr) return "(none)";
  // The focus sits on the spin field's inner editor, whose parent is the SpinField. Reporting the
  // parent lets the tests name PBMAXC and PBMAXA directly.
  if (auto* spin = qobject_cast<SpinField*>(w->parentWidget())) w = spin;
  // An unnamed widget falls back to its class name, so an unexpected focus still reads clearly in
  // a failed expectation.
  return w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName().toStdString();
}

// Each label's box must hold its whole text and end more than 2 pixels before its right neighbour,
// or before the group's frame when there is none. Each check box must be wider than its indicator,
// spacing and text together.
TEST_F(Window, EveryLabelEndsBeforeTheControlToItsRight) {
  const struct {
    const char* label;
    const char* right;  // nullptr: the group box's frame
  } rows[] = {
      {"Label1", "EDCERCO"}, {"Label2", "EDINI"},  {"Label5", "PBMAXC"}, {"Label6", nullptr},
      {"Label3", "EDFINO"},  {"Label7", nullptr},  {"Label9", "PBMAXA"}, {"Label10", nullptr},
      {"Label4", "SETDEF"},  {"Label8", "SETDEF"},
  };
  // With the style's own fonts, and with a style sheet that sets only colours and borders (which
  // gives each control the font of its rules rather than the window's).
  for (const char* sheet : {"",
                            "QWidget { color: #202040; background-color: #f0f0e8; }"
                            " QLineEdit, QListView { border: 1px solid #808080; }"}) {
    // The trace names the sheet in use, so a failure shows which of the two runs broke.
    SCOPED_TRACE(sheet);
    // The sheet is set on the whole application, and processEvents lets the repolish and relayout
    // happen before any geometry is read. The empty sheet is the plain-style run.
    qApp->setStyleSheet(QString::fromLatin1(sheet));
    QApplication::processEvents();
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      auto* label = control<QLabel>(row.label);
      // Where the text itself ends, whatever the label's box.
      const int textEnd = label->x() + label->fontMetrics().horizontalAdvance(label->text());
      // With no right neighbour, the limit is the parent's width less 2. For GroupBox1, 356 wide,
      // the limit is 354, so the label's right edge must stay below 352.
      const int limit = row.right ? control(row.right)->x() : label->parentWidget()->width() - 2;
      // right() + 1 is the first pixel past the box, so the text may end exactly on it but not
      // beyond.
      EXPECT_LE(textEnd, label->geometry().right() + 1);
      EXPECT_LT(label->geometry().right(), limit - 2);
    }
    for (const char* name : {"CBINISPACE", "CBINDIRIZZI"}) {
      auto* box = control<QCheckBox>(name);
      // The room a check box needs is the indicator, the gap to the label, and the text width, all
      // measured with that box's own style and font.
      const int needed = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
                         box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box) +
                         box->fontMetrics().horizontalAdvance(box->text());
      EXPECT_LT(needed, box->width()) << name;
      EXPECT_LT(box->geometry().right(), box->parentWidget()->width() - 2) << name;
    }
  }
  // Clearing the sheet stops it from leaking into later tests that share the application.
  qApp->setStyleSheet(QString());
}

// FrameBox draws its own frame and caption. The caption must straddle the top line of the frame,
// begin at least 4 pixels in and end before the right edge. Every direct child must sit more than
// a pixel inside the frame on top, right and bottom.
TEST_F(Window, GroupCaptionsStandOnTheFrameLineAndTheControlsInside) {
  for (const char* name : {"GroupBox2", "GroupBox1"}) {
    SCOPED_TRACE(name);
    auto* box = control<FrameBox>(name);
    const QRect frame = box->frameRect();
    const QRect caption = box->captionRect();
    // The frame spans the box's full width; only its top is lowered so that the caption can sit
    // across it.
    EXPECT_EQ(frame.size().width(), box->width());
    EXPECT_LT(caption.top(), frame.top());
    EXPECT_GT(caption.bottom(), frame.top());
    EXPECT_GE(caption.left(), 4);
    EXPECT_LT(caption.right(), frame.right());
    for (QWidget* child : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      SCOPED_TRACE(child->objectName().toStdString());
      EXPECT_GT(child->y(), frame.top() + 1);
      EXPECT_LT(child->geometry().right(), frame.right() - 1);
      EXPECT_LT(child->geometry().bottom(), frame.bottom() - 1);
    }
    // What is drawn follows: the top line right of the caption, and not through the caption.
    const QImage image = box->grab().toImage();
    const QColor background = box->palette().color(QPalette::Window);
    // Four pixels in from the right end of the top line, the line must be drawn, so that pixel
    // differs from the background.
    EXPECT_NE(image.pixelColor(frame.right() - 4, frame.top()), background);
    // One pixel into the caption on the line's row must be background: the line stops where the
    // caption begins.
    EXPECT_EQ(image.pixelColor(caption.left() + 1, frame.top()), background);
    // Two rows above the line must be background, so nothing is drawn over the top line.
    EXPECT_EQ(image.pixelColor(frame.right() - 4, frame.top() - 2), background);
  }
}

// Eleven Tab presses from the search field visit the ten stops, then wrap back to EDCERCO and
// EDINI, which shows the cycle closes. The four tool buttons have NoFocus, so Tab never lands on
// them.
TEST_F(Window, TabGoesRoundTheTenStopsAndNeverOntoImageButtons) {
  ASSERT_EQ(FocusName(), "EDCERCO");
  std::vector<std::string> order;
  // Eleven presses: ten stops, plus one to show that the order repeats after wrapping.
  for (int i = 0; i < 11; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    order.push_back(FocusName());
  }
  EXPECT_THAT(order, ElementsAre("EDINI", "EDFINO", "PBMAXC", "CBINISPACE", "PBMAXA", "CBINDIRIZZI",
                                 "SETDEF", "EDNF", "LISTA", "EDCERCO", "EDINI"));
  for (const char* name : {"SBNAV", "SBEXT", "SALVA", "EXIT"}) {
    EXPECT_EQ(button(name)->focusPolicy(), Qt::NoFocus) << name;
  }
}

TEST_F(Window, ClicksOnImageButtonsLeaveTheFocusWhereItWas) {
  // A first scan gives the list an item and enables SALVA, so every button in the rows is live
  // when clicked.
  WriteFile(mail, " a@b.com\n");
  choose(mail);
  scan();
  // The single No answers the question that the EXIT row asks, so the window stays open for the
  // last row.
  dialogs.confirmAnswers = {false};
  const struct {
    const char* field;
    const char* button;
  } rows[] = {{"EDFINO", "SBNAV"},
              {"PBMAXA", "SBEXT"},
              {"EDCERCO", "SALVA"},
              {"LISTA", "EXIT"},
              {"EDINI", "SBNAV"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.button);
    clickOn(row.field);
    // The click on the field must itself give it the focus, or the later comparison would prove
    // nothing.
    ASSERT_EQ(FocusName(), row.field);
    clickOn(row.button);
    // A scan greys the settings while it runs; the focus is back in the field when it ends.
    ASSERT_TRUE(scanEnds());
    EXPECT_EQ(FocusName(), row.field);
  }
}

TEST_F(Window, ChoosingAFileEnablesTheScanAndCancelKeepsIt) {
  // choose goes through the open dialog, which makes the first of the two recorded open requests.
  choose(mail);
  EXPECT_EQ(edit("EDNF")->text().toStdString(), mail);
  EXPECT_TRUE(button("SBEXT")->isEnabled());
  // The queued nullopt cancels the second open dialog, and the cancel must leave the earlier name
  // in EDNF.
  dialogs.openAnswers.push_back(std::nullopt);
  clickOn("SBNAV");
  EXPECT_EQ(edit("EDNF")->text().toStdString(), mail);
  ASSERT_EQ(dialogs.openRequests.size(), 2u);
  const FileRequest& again = dialogs.openRequests[1];
  // The reopened dialog starts in the program folder with the text filter preselected. The first
  // request, before any file was chosen, had an empty name.
  EXPECT_EQ(again.folder, form.programFolder());
  EXPECT_EQ(again.filters, QStringList({"Testo (*.txt)", "Tutti i files (*)"}));
  EXPECT_EQ(again.selectedFilter, "Testo (*.txt)");
  EXPECT_EQ(again.fileName.toStdString(), mail);  // the full name: Enter takes it again
  EXPECT_EQ(dialogs.openRequests[0].fileName, "");
}

TEST_F(Window, ScansIntoTheSortedListAndCounts) {
  WriteFile(mail, "Da: Mario <mario@example.org>\r\nA: info@example.com\r\n cc b@x.net b@x.net\n");
  choose(mail);
  scan();
  // With no start character and the space box checked, the scan backs up to a space, so "<mario"
  // keeps its "<". The item ends with the ".org" terminator, which drops the ">".
  EXPECT_THAT(listed(),
              ElementsAre("<mario@example.org", "b@x.net", "b@x.net", "info@example.com"));
  EXPECT_EQ(countPanel(), "Numero occorrenze estratte : 4");
  EXPECT_TRUE(button("SALVA")->isEnabled());
  EXPECT_TRUE(dialogs.errors.empty());

  // Rewriting the same file and scanning without choosing it again shows that each scan rereads
  // the file.
  WriteFile(mail, "nothing to see\n");
  scan();
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(countPanel(), "Numero occorrenze estratte : 0");
  // An empty result disables SALVA but leaves SBEXT enabled, since a file is still chosen.
  EXPECT_FALSE(button("SALVA")->isEnabled());
  EXPECT_TRUE(button("SBEXT")->isEnabled());
}

// A file saved as Windows' "Unicode" text (UTF-16 with a byte order mark) gives the list that the
// same text saved as plain bytes gives.
TEST_F(Window, ReadsUtf16FilesAsTheirText) {
  const std::u16string text =
      u"Da: Mario <mario@example.org>\r\nA: info@example.com citt\u00e0\r\n";
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    // The byte order mark comes first: FE FF announces big-endian, FF FE little-endian.
    std::string bytes = big ? "\xFE\xFF" : "\xFF\xFE";
    for (const char16_t unit : text) {
      // Each UTF-16 unit is split into a high and a low byte, written in the order the mark
      // announces. For example, 'D' (0x0044) becomes 44 00 little-endian and 00 44 big-endian.
      const char high = static_cast<char>(unit >> 8);
      const char low = static_cast<char>(unit & 0xFF);
      bytes += big ? std::string{high, low} : std::string{low, high};
    }
    WriteFile(mail, bytes);
    // Choosing the same path again in each pass goes through the open dialog as a user would.
    choose(mail);
    scan();
    EXPECT_THAT(listed(), ElementsAre("<mario@example.org", "info@example.com"));
    EXPECT_EQ(countPanel(), "Numero occorrenze estratte : 2");
  }
}

TEST_F(Window, AFileGoneSinceItWasChosenShowsTheErrorBoxAndSavesNothing) {
  WriteFile(mail, " a@b.com\n");
  choose(mail);
  scan();
  // A save comes first so that a file exists which the failed scan must not overwrite.
  const std::string saved = dir / "saved.txt";
  dialogs.saveAnswers.push_back(FileAnswer{QString::fromStdString(saved), "Testo (*.txt)"});
  save();
  std::filesystem::remove(mail);
  // The file was removed after it was chosen, so the scan cannot open it.
  scan();
  ASSERT_EQ(dialogs.errors.size(), 1u);
  EXPECT_EQ(dialogs.errors[0].text, "File not found.");
  // The error box's caption is the title derived from the executable's path, as the last test
  // checks.
  EXPECT_EQ(dialogs.errors[0].caption, ApplicationTitle(QCoreApplication::applicationFilePath()));
  EXPECT_TRUE(listed().empty());
  // The count panel still shows the previous scan's 1, even though the list is now empty.
  EXPECT_EQ(countPanel(), "Numero occorrenze estratte : 1");
  // The empty list cannot replace the file saved before, by the button or by Ctrl+S.
  EXPECT_FALSE(button("SALVA")->isEnabled());
  dialogs.saveAnswers.push_back(FileAnswer{QString::fromStdString(saved), "Testo (*.txt)"});
  QTest::keyClick(&form, Qt::Key_S, Qt::ControlModifier);
  // saveRequests stays at 1: Ctrl+S with SALVA disabled never opened the save dialog, and
  // saved.txt keeps its earlier CRLF content.
  EXPECT_EQ(dialogs.saveRequests.size(), 1u);
  EXPECT_EQ(ReadFile(saved), "a@b.com\r\n");
}

TEST_F(Window, SavesTheListAndSaysWhere) {
  WriteFile(mail, " b@x.com a@x.com\n");
  choose(mail);
  scan();
  // The name is given without an extension; with the text filter chosen, the window adds ".txt"
  // before writing.
  const std::string typed = dir / "risultato";
  dialogs.saveAnswers.push_back(FileAnswer{QString::fromStdString(typed), "Testo (*.txt)"});
  save();
  // The saved items are in list order, each ended by CRLF.
  EXPECT_EQ(ReadFile(typed + ".txt"), "a@x.com\r\nb@x.com\r\n");
  EXPECT_EQ(messagePanel().toStdString(), "Dati salvati nel file " + typed + ".txt");
  ASSERT_EQ(dialogs.saveRequests.size(), 1u);
  EXPECT_EQ(dialogs.saveRequests[0].folder, form.programFolder());
  EXPECT_EQ(dialogs.saveRequests[0].filters, QStringList({"Testo (*.txt)", "Tutti i Files (*)"}));

  // A path inside a folder that does not exist makes the save fail.
  const std::string nowhere = dir / "missing/out.txt";
  dialogs.saveAnswers.push_back(FileAnswer{QString::fromStdString(nowhere), "Testo (*.txt)"});
  save();
  ASSERT_EQ(dialogs.errors.size(), 1u);
  EXPECT_EQ(dialogs.errors[0].text.toStdString(), "Cannot create file " + nowhere + ".");
  // After the failure, the message panel keeps the report of the last save that worked.
  EXPECT_EQ(messagePanel().toStdString(), "Dati salvati nel file " + typed + ".txt");

  // A cancelled save dialog still records its request, which is prefilled with the last full name
  // asked for, even though that save failed.
  dialogs.saveAnswers.push_back(std::nullopt);
  clickOn("SALVA");
  EXPECT_EQ(dialogs.saveRequests.back().fileName.toStdString(), nowhere);  // the last full name
  EXPECT_EQ(dialogs.saveRequests.back().folder, form.programFolder());
}

TEST_F(Window, DefaultsRestoreEverySettingForTheNextScan) {
  // With the custom settings below, only the bracketed address is found. The defaults find both
  // items.
  WriteFile(mail, " a@b.com <c@d.it>\n");
  choose(mail);
  typeInto("EDCERCO", "d.");
  typeInto("EDINI", "<");
  // The click unchecks the space box, which is checked on opening.
  clickOn("CBINISPACE");
  typeInto("EDFINO", ">");
  typeInto("PBMAXC", "7");
  typeInto("PBMAXA", "9");
  scan();
  // The search text "d." matches only in the second word. The scan backs up to "<" and goes
  // forward up to and including ">".
  EXPECT_THAT(listed(), ElementsAre("<c@d.it>"));
  clickOn("SETDEF");
  EXPECT_EQ(edit("EDCERCO")->text(), "@");
  EXPECT_EQ(edit("EDINI")->text(), "");
  EXPECT_TRUE(control<QCheckBox>("CBINISPACE")->isChecked());
  EXPECT_EQ(edit("EDFINO")->text(), ".com;.net;.it;.org");
  EXPECT_EQ(spin("PBMAXC")->value(), 40);
  EXPECT_EQ(spin("PBMAXA")->value(), 30);
  // SETDEF resets the settings only; the list from the last scan stays until the next scan.
  EXPECT_THAT(listed(), ElementsAre("<c@d.it>"));  // the list is left alone
  scan();
  // The defaults stop after the ".it" terminator, so this time the item loses its ">".
  EXPECT_THAT(listed(), ElementsAre("<c@d.it", "a@b.com"));
}

TEST_F(Window, TypedNumbersReachTheScanAsTyped) {
  // The first item's start space stands 200 characters before its match, the second item's
  // terminator 200 characters after its match: only numbers beyond the fields' maximum reach them.
  const std::string far = "x" + std::string(199, 'b') + "@b.com";
  // In late, ".com" begins 200 characters after the '@', further than PBMAXA's maximum of 100.
  const std::string late = "a@" + std::string(199, 'y') + ".com";
  WriteFile(mail, " " + far + "  " + late + "\n");
  choose(mail);
  // Each row types into one field and clicks ESTRAI DATI with the mouse; the field typed into
  // by an earlier row has been left since, and so holds its number pulled within the bounds.
  const struct {
    const char* name;
    const char* field;
    const char* typed;
    std::vector<std::string> items;
    const char* back;  // PBMAXC's text after the scan
  } rows[] = {
      {"above the field's maximum", "PBMAXC", "500", {far}, "500"},
      {"the other field above its maximum", "PBMAXA", "500", {late}, "100"},
      {"below the minimum", "PBMAXC", "-5", {}, "-5"},
      {"not a number reads as the minimum", "PBMAXA", "1.5", {}, "1"},
  };
  // Trace of the rows. Row 1: PBMAXC at 500 reaches far's start. Row 2: focus left PBMAXC, which
  // is pulled back to 100, so only late is found, with PBMAXA at 500. Row 3: PBMAXA is pulled back
  // to 100, and PBMAXC at -5 finds nothing. Row 4: PBMAXC's -5 becomes 1, the minimum.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    typeInto(row.field, row.typed);
    scan();
    EXPECT_EQ(listed(), row.items);
    EXPECT_EQ(spin(row.field)->text(), row.typed);  // no clamping without a focus change
    EXPECT_EQ(spin("PBMAXC")->text(), row.back);
    // Clicking the scan button does not move the focus, because the image buttons take no focus.
    EXPECT_EQ(FocusName(), row.field);
  }
}

TEST_F(Window, TextsBeyondAsciiNeverMatch) {
  // The first word holds a '?' where the '@' would be; the second holds a byte above 0x7F.
  WriteFile(mail,
            " a?b.com c\xE9"
            "d.com\n");
  choose(mail);
  // A search text beyond ASCII finds nothing, not even the word that holds a byte above 0x7F.
  typeInto("EDCERCO", QString::fromUtf8("é"));
  scan();
  EXPECT_EQ(countPanel(), "Numero occorrenze estratte : 0");
  // "?" is matched as a literal character, not as a wildcard.
  typeInto("EDCERCO", "?");
  scan();
  EXPECT_THAT(listed(), ElementsAre("a?b.com"));
}

TEST_F(Window, MoreThanTenTerminatorsAreReportedForThatScanOnly) {
  WriteFile(mail, " a@b.com\n");
  choose(mail);
  const QString tooMany =
      QStringLiteral("Messaggi : più di 10 parole di fine, usate solo le prime 10");
  const struct {
    const char* terminators;
    const char* count;
    QString message;
  } rows[] = {
      {"1;2;3;4;5;6;7;8;9;10;.com", "0", tooMany},
      {"1;2;3;4;5;6;7;8;9;.com", "1", "Messaggi :"},
      {"1;2;3;4;5;6;7;8;9;10;11;.com", "0", tooMany},
      {".com", "1", "Messaggi :"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.terminators);
    typeInto("EDFINO", row.terminators);
    scan();
    EXPECT_EQ(countPanel(), QStringLiteral("Numero occorrenze estratte : ") + row.count);
    EXPECT_EQ(messagePanel(), row.message);
  }
  // Where a save was reported, a scan leaves the report.
  dialogs.saveAnswers.push_back(
      FileAnswer{QString::fromStdString(dir / "out.txt"), QStringLiteral("Testo (*.txt)")});
  // The save report replaces the "Messaggi :" that the last row left.
  save();
  scan();
  // The rescan, with ".com" alone from the last row, gives no warning, so the save report stays in
  // place.
  EXPECT_EQ(messagePanel().toStdString(), "Dati salvati nel file " + dir / "out.txt");
}

TEST_F(Window, NarrowedTheStatusPanelsNeverOverlap) {
  // A long message, so that the second panel wants more room than there is.
  WriteFile(mail, " a@b.com\n");
  choose(mail);
  scan();
  // A 60-character file name makes the save report longer than the panel can show.
  const std::string saved = dir / std::string(60, 'r');
  dialogs.saveAnswers.push_back(FileAnswer{QString::fromStdString(saved), "Testo (*.txt)"});
  save();
  auto* count = control<QLabel>("SB1Panel0");
  auto* message = control<QLabel>("SB1Panel1");
  // The widths run from the design's 574 down to less than the 200-pixel count panel. The count
  // panel keeps its place and width throughout.
  for (const int width : {574, 400, 260, 205, 120, 40}) {
    SCOPED_TRACE(width);
    form.resize(width, form.height());
    QCoreApplication::processEvents();
    EXPECT_EQ(count->geometry(), QRect(0, 0, 200, count->height()));
    EXPECT_GT(count->height(), 0);
    const QRect m = message->geometry();
    // The message panel is either squeezed to nothing or starts right of the count panel. Its text
    // is never shortened, only its box.
    EXPECT_TRUE(m.isEmpty() || m.left() > count->geometry().right()) << m.left();
    EXPECT_EQ(message->text().toStdString(), "Dati salvati nel file " + saved + ".txt");
  }
}

TEST_F(Window, LeavesOnlyAfterYes) {
  // The first No keeps the window open; the Yes for the second click hides it.
  dialogs.confirmAnswers = {false, true};
  clickOn("EXIT");
  EXPECT_TRUE(form.isVisible());
  ASSERT_EQ(dialogs.questions.size(), 1u);
  // Only one question is recorded before the second click, with a fixed caption and text.
  EXPECT_EQ(dialogs.questions[0].caption, "Confirm");
  EXPECT_EQ(dialogs.questions[0].text, "Esco dal programma ? ");
  clickOn("EXIT");
  EXPECT_FALSE(form.isVisible());
}

TEST_F(Window, ClosingByTheFrameAsksNothing) {
  // close() from the frame goes around the EXIT confirmation, so the fake dialogs record no
  // question.
  form.close();
  EXPECT_FALSE(form.isVisible());
  EXPECT_TRUE(dialogs.questions.empty());
}

// Sends a drag carrying `data` over `target` and drops it; returns whether the drop was taken.
bool DropOn(QWidget* target, QMimeData* data) {
  const QPoint at = target->rect().center();
  // The enter event is sent first, as a real drag does. The result is true only if both events
  // were accepted.
  QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
  return enter.isAccepted() && drop.isAccepted();
}

TEST_F(Window, ADroppedLocalFileIsChosen) {
  WriteFile(mail, " a@b.com\n");
  const std::string second = dir / "second.txt";
  WriteFile(second, "x");
  // Names starting with "http" become remote URLs, the rest local file URLs. The caller owns each
  // returned QMimeData and deletes it after use.
  const auto urls = [](std::initializer_list<QString> names) {
    auto* data = new QMimeData;
    QList<QUrl> list;
    for (const QString& n : names)
      list.append(n.startsWith("http") ? QUrl(n) : QUrl::fromLocalFile(n));
    data->setUrls(list);
    return data;
  };
  const QString m = QString::fromStdString(mail);
  const QString s = QString::fromStdString(second);
  const QString onlyFirst = "Messaggi : trascinati 2 file, preso solo il primo";
  const struct {
    const char* name;
    const char* target;
    QMimeData* data;
    bool taken;
    QString chosen;
    QString message;  // what the second panel says afterwards
  } rows[] = {
      {"on the search field", "EDCERCO", urls({m}), true, m, "Messaggi :"},
      {"several files: the first, and says so", "LISTA", urls({s, m}), true, s, onlyFirst},
      {"a folder", "EDNF", urls({QString::fromStdString(dir.path().string())}), false, s,
       onlyFirst},
      {"a remote address", "EDFINO", urls({"https://example.com/list.txt"}), false, s, onlyFirst},
      {"plain text", "EDCERCO",
       [] {
         auto* data = new QMimeData;
         data->setText("hello");
         return data;
       }(),
       false, s, onlyFirst},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QWidget* target = control(row.target);
    // Scroll-area views such as the list take drops on their viewport, so the events go there.
    if (auto* view = qobject_cast<QAbstractScrollArea*>(target)) target = view->viewport();
    EXPECT_EQ(DropOn(target, row.data), row.taken);
    EXPECT_EQ(edit("EDNF")->text(), row.chosen);
    EXPECT_EQ(messagePanel(), row.message);
    // A dropped file never puts its name into the field it was dropped on; the search field keeps
    // its "@".
    EXPECT_EQ(edit("EDCERCO")->text(), "@");
    delete row.data;
  }
  // The last accepted drop chose a file, so the scan button is enabled.
  EXPECT_TRUE(button("SBEXT")->isEnabled());
  scan();
  EXPECT_EQ(countPanel(), "Numero occorrenze estratte : 0");  // second.txt holds no address
  // A scan clears the message that only the first file was taken.
  EXPECT_EQ(messagePanel(), "Messaggi :");
}

// A name is the bytes the system holds, whether or not they are UTF-8 ("caf\xE9.txt" from a
// Latin-1 system), dropped on the window or chosen in the open dialog.
TEST_F(Window, ANameThatIsNotUtf8IsReadByItsBytes) {
  const std::string latin1 = dir / "caf\xE9.txt";
  WriteFile(latin1, " a@b.com\n");
  // The path's raw bytes as the system holds them, used for the drop URL and the expected name.
  const QByteArray bytes = QByteArray::fromStdString(latin1);
  const struct {
    const char* name;
    bool dropped;
  } rows[] = {{"dropped", true}, {"chosen in the dialog", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty file is chosen first, so each row starts from a different file than the one it
    // picks.
    WriteFile(mail, "");
    choose(mail);
    if (row.dropped) {
      auto* data = new QMimeData;
      // The URL is built from the raw bytes, percent-encoded with '/' left as is, so it carries
      // the original byte rather than a re-encoded character.
      data->setUrls({QUrl::fromEncoded("file://" + bytes.toPercentEncoding("/"))});
      EXPECT_TRUE(DropOn(control("EDCERCO"), data));
      delete data;
    } else {
      // In the dialog case, the answer is the name as QFile::decodeName turns the bytes into a
      // QString.
      choose(QFile::decodeName(bytes).toStdString());
    }
    // Both ways must show the same decoded name, and the scan must then open the file by its
    // original bytes.
    EXPECT_EQ(edit("EDNF")->text(), QFile::decodeName(bytes));
    scan();
    EXPECT_TRUE(dialogs.errors.empty());
    EXPECT_EQ(countPanel(), "Numero occorrenze estratte : 1");
  }
}

// A file read to a shorter end than its size when opened gives a list of what it still held:
// the window says so. A kernel's settings file says it is 4096 bytes long and holds a few.
TEST_F(Window, AFileThatShrinksWhileItIsReadIsTold) {
  const std::string shrinking = "/sys/kernel/mm/transparent_hugepage/enabled";
  // The case is skipped on systems that lack this file.
  if (!std::filesystem::exists(shrinking)) GTEST_SKIP() << shrinking << " is missing";
  choose(shrinking);
  scan();
  // A file that shrinks while it is read is not an error: no error box, only the message in the
  // panel.
  EXPECT_TRUE(dialogs.errors.empty());
  EXPECT_EQ(messagePanel(),
            QString::fromUtf8("Messaggi : il file si è accorciato durante la lettura, elenco "
                              "parziale"));
}

// On a desktop with light text on dark windows, the silver status bar keeps dark text.
TEST_F(Window, TheStatusBarTextStaysDarkOnADarkDesktop) {
  // The application palette is saved here and restored at the end, so later tests get the original
  // colours.
  const QPalette before = QApplication::palette();
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
  dark.setColor(QPalette::WindowText, QColor(0xDC, 0xDC, 0xDC));
  dark.setColor(QPalette::Base, QColor(0x23, 0x23, 0x23));
  dark.setColor(QPalette::Text, QColor(0xDC, 0xDC, 0xDC));
  QApplication::setPalette(dark);
  QApplication::processEvents();
  // WCAG's contrast ratio of two colours.
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) {
      // sRGB channel linearisation. Silver 0xC0 (0.753) gives about 0.527, so the background's
      // luminance is about 0.527.
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  for (const char* name : {"SB1Panel0", "SB1Panel1", "SB1Wait"}) {
    SCOPED_TRACE(name);
    auto* panel = control<QLabel>(name);
    const QColor text = panel->palette().color(panel->foregroundRole());
    const QColor back = form.statusBar()->palette().color(QPalette::Window);
    // The status bar stays silver whatever the desktop palette.
    EXPECT_EQ(back, QColor(0xC0, 0xC0, 0xC0));
    const double a = luminance(text) + 0.05;
    const double b = luminance(back) + 0.05;
    // With the silver background, 0.527 + 0.05 = 0.577, so a ratio of 7 needs text luminance at
    // most 0.577 / 7 - 0.05, about 0.032: nearly black.
    EXPECT_GE(std::max(a, b) / std::min(a, b), 7.0) << text.name().toStdString();
  }
  QApplication::setPalette(before);
}

// Assistive tools tell the controls apart by their names: a field's label, what a button does.
TEST_F(Window, AssistiveToolsNameEveryControl) {
  const struct {
    const char* control;
    const char* name;
  } rows[] = {
      {"EDCERCO", "Cerco"},
      {"EDINI", "Arretro fino al carattere"},
      {"EDFINO", "Avanzo fino a (max 10)"},
      {"PBMAXC", "Arretro per max caratteri"},
      {"PBMAXA", "Avanzo per max caratteri avanti"},
      {"CBINISPACE", "spazio"},
      {"CBINDIRIZZI", "Solo indirizzi e-mail validi"},
      {"EDNF", "File"},
      {"SBNAV", "Scegli il file"},
      {"LISTA", "Elenco estratto"},
      {"SB1Panel0", "Numero occorrenze estratte :"},
      {"SB1Panel1", "Messaggi :"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.control);
    // Every named control must expose an accessibility interface; a null one ends that row.
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(control(row.control));
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(face->text(QAccessible::Name), row.name);
  }
}

TEST_F(Window, CopiesTheSelectedItemsInListOrder) {
  // Sorted, the list is a, a, b, c.
  WriteFile(mail, " c@x.com a@x.com b@x.com a@x.com\n");
  choose(mail);
  scan();
  auto* list = control<QListView>("LISTA");
  QItemSelectionModel* selection = list->selectionModel();
  const auto pick = [&](int row) {
    selection->select(list->model()->index(row, 0), QItemSelectionModel::Select);
  };
  // Rows 3, 0 and 2 are c, a and b. They are selected out of order to show that the copy follows
  // list order, not selection order.
  pick(3);
  pick(0);
  pick(2);
  // Activating the window and focusing the list lets Ctrl+C reach the list's shortcut.
  QApplication::setActiveWindow(&form);
  list->setFocus();
  QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
  // Until the clipboard holds them the cursor says so.
  ASSERT_TRUE(form.copying());
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.copying(); }));
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "a@x.com\nb@x.com\nc@x.com\n");
  // Ctrl+A selects all four rows; the repeated address is included.
  QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(form.selectedItemsText(), "a@x.com\na@x.com\nb@x.com\nc@x.com\n");
  QStringList menu;
  // The list's actions form its context menu: copy and select all.
  for (const QAction* action : list->actions()) menu << action->text();
  EXPECT_EQ(menu, QStringList({"Copia", "Seleziona tutto"}));
}

TEST_F(Window, CopiesTheListItWasGivenWhileTheNextScanRuns) {
  std::string many;
  // 200000 items make the copy long enough to be still running when the next scan starts.
  for (int i = 0; i < 200000; ++i) {
    char item[32];
    many.append(item, std::snprintf(item, sizeof item, " u%d@x.com", i));
  }
  WriteFile(mail, many);
  choose(mail);
  scan();
  auto* list = control<QListView>("LISTA");
  list->setFocus();
  QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
  // A new scan empties the list at once; the copy goes on with the list it began with.
  const std::string other = dir / "other.txt";
  WriteFile(other, " z@x.com\n");
  choose(other);
  // The new scan replaces the list while the copy is still running.
  scan();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form.copying(); }));
  const QByteArray copied = QGuiApplication::clipboard()->mimeData()->data("text/plain");
  std::vector<std::string> items;
  for (int i = 0; i < 200000; ++i) {
    char item[32];
    items.emplace_back(item, std::snprintf(item, sizeof item, "u%d@x.com", i));
  }
  // ListOrderLess sorts the items as the window's list does, which is the order the copy must use.
  std::sort(items.begin(), items.end(),
            [](const std::string& a, const std::string& b) { return ListOrderLess(a, b); });
  std::string expected;
  for (const std::string& item : items) expected.append(item).push_back('\n');
  // Sizes are compared first, so a mismatch fails with two numbers instead of a 2-million-byte
  // dump.
  EXPECT_EQ(copied.size(), static_cast<qsizetype>(expected.size()));
  EXPECT_TRUE(copied == QByteArray::fromStdString(expected));
  // Once the scan finishes, the list holds only the new file's item.
  EXPECT_EQ(listed(), std::vector<std::string>({"z@x.com"}));
}

TEST_F(Window, TheEmptyListShowsTheFocusWhenTabbedTo) {
  auto* list = control<QListView>("LISTA");
  // The list is grabbed without the focus, as the baseline picture.
  const QImage unfocused = list->grab().toImage();
  edit("EDNF")->setFocus();
  // Tab from EDNF reaches the list, as the tab-order test shows.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), list);
  QApplication::processEvents();
  // The empty list must look different when it has the focus, so there must be a visible focus
  // mark.
  EXPECT_NE(list->grab().toImage(), unfocused);
}

// At any scale (the tests run at 1, 1.5 and 2) the window opens large enough for its inside: the
// scroll bars that a smaller window shows stay hidden.
TEST_F(Window, OpensLargeEnoughForItsInside) {
  // The window's central widget is a scroll area around the client area. Its bars would appear if
  // the window opened smaller than the client area's minimum size.
  auto* area = qobject_cast<QScrollArea*>(form.centralWidget());
  ASSERT_NE(area, nullptr);
  QCoreApplication::processEvents();
  EXPECT_GE(area->viewport()->width(), form.clientArea()->minimumWidth());
  EXPECT_GE(area->viewport()->height(), form.clientArea()->minimumHeight());
  EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
  EXPECT_FALSE(area->verticalScrollBar()->isVisible());
  // In device pixels, rounded down as a desktop may round them, the window still covers the
  // design's inside (574 by 321 with the status bar) rounded up.
  const qreal ratio = form.devicePixelRatioF();
  // At ratio 1.5, ceil(574 * 1.5) = 861 device pixels, so the window must be at least 574 wide.
  // For 321 tall, the target is 482, so the window must be at least 322 tall.
  EXPECT_GE(std::floor(form.width() * ratio), std::ceil(574 * ratio)) << ratio;
  EXPECT_GE(std::floor(form.height() * ratio), std::ceil(321 * ratio)) << ratio;
}

TEST_F(Window, OpensWholeOnTheScreen) {
  const QRect room = form.screen()->availableGeometry();
  // The whole frame, title bar included, must fit in the screen's available area.
  EXPECT_TRUE(room.contains(form.frameGeometry())) << room.width() << "x" << room.height();
  // Where the screen has room, at the design's place.
  if (room.contains(QRect(QPoint(310, 354), form.frameGeometry().size()))) {
    EXPECT_EQ(form.frameGeometry().topLeft(), QPoint(310, 354));
  }
}

TEST_F(Window, ShortcutsWorkLikeTheButtons) {
  QApplication::setActiveWindow(&form);
  edit("EDCERCO")->setFocus();
  QTest::keyClick(&form, Qt::Key_F5);  // no file yet: the scan button is disabled
  // With no list, Ctrl+S does nothing: no save dialog and no error box.
  QTest::keyClick(&form, Qt::Key_S, Qt::ControlModifier);
  EXPECT_TRUE(dialogs.saveRequests.empty());
  EXPECT_TRUE(dialogs.errors.empty());

  WriteFile(mail, " a@b.com\n");
  dialogs.openAnswers.push_back(FileAnswer{QString::fromStdString(mail), "Testo (*.txt)"});
  // Ctrl+O opens the dialog, which takes the queued answer, as a click on SBNAV would.
  QTest::keyClick(&form, Qt::Key_O, Qt::ControlModifier);
  QTest::keyClick(&form, Qt::Key_F5);
  // F5 starts the same scan as the button, and scanEnds waits for it to finish.
  EXPECT_TRUE(scanEnds());
  EXPECT_EQ(countPanel(), "Numero occorrenze estratte : 1");
  QTest::keyClick(&form, Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(dialogs.saveRequests.size(), 1u);
  dialogs.confirmAnswers = {false};
  // Ctrl+Q asks the same exit question; the No keeps the window open.
  QTest::keyClick(&form, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(dialogs.questions.size(), 1u);
  EXPECT_TRUE(form.isVisible());
}

// The title is the file name cut at its first dot, with its first letter kept as it is and the
// rest in lower case. "QUAV.EXE" gives "Quav", "My.Prog.bin" gives "My", and "quav" stays "quav".
TEST(ApplicationTitle, CutsAtTheFirstDotAndLowersTheRest) {
  const struct {
    const char* path;
    const char* title;
  } rows[] = {{"/usr/bin/quav", "quav"},
              {"/opt/QUAV.EXE", "Quav"},
              {"/x/My.Prog.bin", "My"},
              {"Quav-Scan", "Quav-scan"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(ApplicationTitle(row.path), row.title);
  }
}

}  // namespace
}  // namespace quav::ui
