// The window's address mode, driven by keys and the mouse, against what quav-scan gives for the
// same inputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/scan_command.h"
#include "qt_printers.h"
#include "window_fixture.h"

namespace quav::ui {
namespace {

using quav::testing::ReadFile;
using quav::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Window;

// Address-mode tests on the window fixture. The files they read are made under the fixture's dir.
class Addresses : public Window {
 protected:
  // Ticks the check box as a keyboard user does: Tab from the field before it, then Space.
  void tickByKeys() {
    // Typing into PBMAXA leaves the focus on that field, so the Tab that follows lands on the
    // check box.
    typeInto("PBMAXA", "30");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), box());
    QTest::keyClick(box(), Qt::Key_Space);
    ASSERT_TRUE(box()->isChecked());
  }
  QCheckBox* box() { return control<QCheckBox>("CBINDIRIZZI"); }

  void chooseAll(const std::vector<std::string>& names) {
    QStringList all;
    for (const std::string& n : names) all << QString::fromStdString(n);
    // Queues the answer for the open dialog that the click on SBNAV brings up: the first name, the
    // filter, and every name chosen.
    dialogs.openAnswers.push_back(FileAnswer{all.first(), "Tutti i files (*)", all});
    clickOn("SBNAV");
  }
  // Saves with `filter` chosen in the save dialog; returns the file's bytes.
  std::string saveAs(const std::string& name, const QString& filter) {
    dialogs.saveAnswers.push_back(FileAnswer{QString::fromStdString(name), filter});
    save();
    return ReadFile(name);
  }
  // What quav-scan writes with `options` and -o for `inputs`.
  std::string cliWrites(std::vector<std::string> options, const std::vector<std::string>& inputs) {
    const std::string out = dir / "cli.out";
    // Removes output from an earlier call, so if quav-scan writes nothing, ReadFile throws instead
    // of returning stale bytes.
    std::filesystem::remove(out);
    // The quiet flag and the output file come after the caller's options, and the inputs come
    // last.
    options.insert(options.end(), {"-q", "-o", out});
    options.insert(options.end(), inputs.begin(), inputs.end());
    std::ostringstream ignored;
    // Both of quav-scan's streams go into one stream that is thrown away; only the -o file is
    // compared.
    cli::Run(options, ignored, ignored);
    return ReadFile(out);
  }

  // A folder of two messages, a mailbox, and the messages again as a .tar.gz.
  void makeMail() {
    std::filesystem::create_directories(dir.path() / "Mail" / "cur");
    WriteFile(
        dir / "Mail/cur/1.eml",
        "From: =?utf-8?q?J=C3=BCrgen?= <J@Example.DE>\nTo: \"B\" <b@y.org>, a@x.org\n"
        "Message-ID: <1@x.org>\nContent-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: quoted-printable\n\nScrivi a m=C3=BCller@example.de o a=\n"
        "@x.org. =3D nix@esperi.org.uk\n");
    WriteFile(dir / "Mail/cur/2.eml", "Cc: a@x.org, =b@y.org\n\n+c@z.co.uk, 'q@x.org'\n");
    WriteFile(mbox,
              "From a@x.org Mon Jan  1 00:00:00 2024\nFrom: a@x.org\n\nhi b@y.org\n\n"
              "From b@y.org Mon Jan  1 00:00:00 2024\nFrom: B <b@y.org>\n\n-z@x.org\n");
    // Windows' "Unicode" text: UTF-16 with a byte order mark.
    std::string utf16 = "\xFF\xFE";
    // Each UTF-16 unit is written low byte first, to match the FF FE mark. For example, 'S'
    // (0x0053) gives 0x53 then 0x00.
    for (const char16_t unit : std::u16string(u"Scrivi a zo\u00eb@example.it, grazie\r\n")) {
      utf16 += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    }
    WriteFile(text16, utf16);
    // -C stores the two messages under their bare names. The paths are single-quoted for the
    // shell, and a return value of 0 means tar succeeded.
    ASSERT_EQ(
        std::system(("tar -czf '" + tgz + "' -C '" + dir / "Mail/cur" + "' 1.eml 2.eml").c_str()),
        0);
  }

  // These use dir, which the Window base sets up before the derived class's members are
  // initialised.
  const std::string mbox = dir / "box.mbox";
  const std::string tgz = dir / "mail.tar.gz";
  const std::string text16 = dir / "unicode.txt";
};

TEST_F(Addresses, SavesWhatQuavScanSavesForMailArchivesAndFolders) {
  makeMail();
  // Address mode is switched on once, before any row runs.
  tickByKeys();
  const struct {
    const char* name;
    std::vector<std::string> inputs;
    QString shown;  // in EDNF
  } rows[] = {
      {"a mailbox", {mbox}, QString::fromStdString(mbox)},
      {"a .tar.gz of messages", {tgz}, QString::fromStdString(tgz)},
      {"a folder", {dir / "Mail"}, QString::fromStdString(dir / "Mail")},
      {"a UTF-16 text", {text16}, QString::fromStdString(text16)},
      {"all of them", {mbox, tgz, dir / "Mail", text16}, "4 file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.inputs.size() == 1 && row.inputs[0] == dir / "Mail") {
      // A folder comes by a drop; the open dialog chooses files.
      auto* data = new QMimeData;
      data->setUrls({QUrl::fromLocalFile(row.shown)});
      // An enter event goes first, as in a real drag, and then the drop.
      QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(control("LISTA"), &enter);
      QDropEvent drop(QPointF(5, 5), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(control("LISTA"), &drop);
      EXPECT_TRUE(drop.isAccepted());
      delete data;
    } else {
      chooseAll(row.inputs);
      // The open dialog was asked for several files, with "Tutti i files" as its first filter.
      EXPECT_TRUE(dialogs.openRequests.back().several);
      EXPECT_EQ(dialogs.openRequests.back().filters.first(), "Tutti i files (*)");
    }
    // EDNF shows the single path, or a count such as "4 file" when several inputs are chosen.
    EXPECT_EQ(edit("EDNF")->text(), row.shown);
    // F5 starts the scan, and scanEnds waits for it to finish.
    QTest::keyClick(&form, Qt::Key_F5);
    ASSERT_TRUE(scanEnds());
    EXPECT_TRUE(dialogs.errors.empty());
    EXPECT_EQ(messagePanel(),
              QStringLiteral("Messaggi : %1 indirizzi distinti").arg(listed().size()));

    // The text save must match quav-scan's unique output byte for byte, for the same inputs.
    const std::string unique = cliWrites({"--addresses", "-u", "-z", "-r"}, row.inputs);
    ASSERT_FALSE(unique.empty());
    EXPECT_EQ(saveAs(dir / "out.txt", "Testo (*.txt)"), unique);
    // The save dialog offers exactly these three filters, in this order.
    EXPECT_EQ(dialogs.saveRequests.back().filters,
              QStringList({"Testo (*.txt)", "CSV con conteggi (*.csv)", "Tutti i Files (*)"}));
    EXPECT_EQ(saveAs(dir / "out.csv", "CSV con conteggi (*.csv)"),
              cliWrites({"--addresses", "--csv", "-z", "-r"}, row.inputs));

    // The list holds each address once; the count panel all of them.
    std::string shown;
    // Each listed item is followed by CR LF, so the visible list equals the text save.
    for (const std::string& item : listed()) shown += item + "\r\n";
    EXPECT_EQ(shown, unique);
    std::ostringstream count, ignored;
    std::vector<std::string> args = {"--addresses", "-z", "-r", "-c", "-u"};
    args.insert(args.end(), row.inputs.begin(), row.inputs.end());
    cli::Run(args, count, ignored);  // "N occorrenze, M distinte"
    // The first word of the CLI's count line is the total: "7 occorrenze, 3 distinte" gives "7",
    // which the count panel must show.
    const QString total = QString::fromStdString(count.str()).section(u' ', 0, 0);
    EXPECT_EQ(countPanel(), "Numero occorrenze estratte : " + total);
  }
  // An address with letters beyond ASCII is shown as its letters.
  EXPECT_THAT(listed(),
              ::testing::IsSupersetOf({QString::fromUtf8("müller@example.de").toStdString(),
                                       QString::fromUtf8("zoë@example.it").toStdString()}));
}

TEST_F(Addresses, TheSettingsAreGreyedAndComeBackAsTheyWere) {
  typeInto("EDFINO", ".org");
  typeInto("PBMAXC", "12");
  const char* rules[] = {"EDCERCO", "EDINI",  "EDFINO", "PBMAXC", "CBINISPACE",
                         "PBMAXA",  "Label1", "Label2", "Label3", "Label5",
                         "Label6",  "Label7", "Label9", "Label10"};
  // The click at x = 6 lands on the left side of the check box, where its indicator is, at half
  // its height.
  QTest::mouseClick(box(), Qt::LeftButton, {}, QPoint(6, box()->height() / 2));
  ASSERT_TRUE(box()->isChecked());
  // Every rule field and label is greyed. SETDEF is not, so it stays usable.
  for (const char* name : rules) EXPECT_FALSE(control(name)->isEnabled()) << name;
  EXPECT_TRUE(control("SETDEF")->isEnabled());
  // Tab passes over the greyed fields.
  box()->setFocus();
  // Tab skips the disabled fields and goes straight from the box to SETDEF.
  QTest::keyClick(box(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), control("SETDEF"));

  // A scan greys the whole box and gives it back with the fields still greyed.
  WriteFile(mail, "x <a@x.org>\n");
  choose(mail);
  scan();
  // In address mode only the bare address comes out, without the angle bracket.
  EXPECT_THAT(listed(), ElementsAre("a@x.org"));
  for (const char* name : rules) EXPECT_FALSE(control(name)->isEnabled()) << name;

  // Unticking enables the fields again with the values typed before: ".org" and 12.
  QTest::mouseClick(box(), Qt::LeftButton, {}, QPoint(6, box()->height() / 2));
  for (const char* name : rules) EXPECT_TRUE(control(name)->isEnabled()) << name;
  EXPECT_EQ(edit("EDFINO")->text(), ".org");
  EXPECT_EQ(spin("PBMAXC")->text(), "12");
  scan();  // the exact rules again
  // With the exact rules back, the scan picks up the leading '<' as well.
  EXPECT_THAT(listed(), ElementsAre("<a@x.org"));

  box()->setChecked(true);
  // SETDEF unticks the box and gives the rule fields back.
  clickOn("SETDEF");
  EXPECT_FALSE(box()->isChecked());
  EXPECT_TRUE(edit("EDCERCO")->isEnabled());
}

TEST_F(Addresses, InputsThatCannotBeReadAreListedOnceTheOthersAreScanned) {
  WriteFile(mail, "a@x.org b@y.org\n");
  std::filesystem::create_directories(dir.path() / "many");
  std::vector<std::string> missing;
  // 22 names in a folder that exists, none of which is there, so each one fails as "No such file".
  for (int i = 0; i < 22; ++i) missing.push_back(dir / ("many/gone" + std::to_string(i)));
  const struct {
    const char* name;
    size_t missing;
    const char* last;  // the error box's last line
  } rows[] = {
      {"one", 1, "gone0: No such file or directory"},
      {"twenty", 20, "gone19: No such file or directory"},
      {"twenty-two", 22, "e altri 2"},
  };
  tickByKeys();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row expects exactly one error box, so boxes from earlier rows are cleared first.
    dialogs.errors.clear();
    std::vector<std::string> names = {mail};
    names.insert(names.end(), missing.begin(), missing.begin() + row.missing);
    chooseAll(names);
    scan();
    // The readable file is still scanned in full, whatever else fails.
    EXPECT_THAT(listed(), ElementsAre("a@x.org", "b@y.org"));
    EXPECT_EQ(messagePanel(),
              QStringLiteral("Messaggi : 2 indirizzi distinti; %1 non letti").arg(row.missing));
    ASSERT_EQ(dialogs.errors.size(), 1u);
    const QStringList lines = dialogs.errors[0].text.split(u'\n');
    // The box lists at most 20 names and then an "e altri N" line. So 1 missing gives 1 line, 20
    // give 20, and 22 give 21 lines, ending in "e altri 2".
    EXPECT_EQ(lines.size(), std::min<qsizetype>(row.missing, 21));
    EXPECT_EQ(lines.first().toStdString(), dir / "many/gone0: No such file or directory");
    EXPECT_TRUE(lines.last().endsWith(QString::fromLatin1(row.last))) << lines.last().toStdString();
    // Saving stays possible after a scan with unreadable inputs.
    EXPECT_TRUE(button("SALVA")->isEnabled());
  }
}

}  // namespace
}  // namespace quav::ui
