// "Save Log…" and --log-file against a real session: free commands whose bytes include control
// characters and a full RF auto-test cycle with its CJK brackets; the file written by the dialog
// and the time-stamped file written as the lines come both hold the lines as the log shows them.
// A log file that fills up is said in the log, and so is its return.
#include "autotest/linelog.h"
#include "console/logfilewriter.h"
#include "console/tests/formfixture.h"
#include "console/vcl.h"
#include "testing/file_size_limit.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

// A line as the log draws it: control characters as the symbols of the Control Pictures block.
QString shown(QString line) {
    for (QChar &c : line) {
        if (c.unicode() < 0x20)
            c = QChar(char16_t(0x2400 + c.unicode()));
        else if (c.unicode() == 0x7F)
            c = QChar(char16_t(0x2421));
    }
    return line;
}

// A line as --log-file writes it, for a terminal that may show the file: as drawn, and the C1
// controls as "\u0080".."\u009F".
QString inLogFile(const QString &line) {
    QString out;
    for (const QChar c : shown(line)) {
        if (c.unicode() >= 0x80 && c.unicode() <= 0x9F)
            out += QStringLiteral("\\u00") + QString::number(c.unicode(), 16).toUpper();
        else
            out += c;
    }
    return out;
}

QStringList readLines(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {QStringLiteral("<cannot open>")};
    QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.endsWith(QLatin1Char('\n')));
    text.chop(1);
    return text.split(QLatin1Char('\n'));
}

// Accepts the file dialog that the next event loop turn shows with path as its file.
void answerDialogWith(const QString &path) {
    QTimer::singleShot(0, [path] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        dialog->selectFile(path);
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept, as the Save button
    });
}

class SaveLog : public FormFixture {};

TEST_F(SaveLog, DialogAndLogFileHoldTheLinesOfASessionAsShown) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("session.log"));
    autotest::LineLog logFile;
    std::string error;
    ASSERT_TRUE(logFile.open(logPath.toStdString(), &error)) << error;
    LogFileWriter writer(logFile, logPath.toStdString());
    FormStartValues start{port(), QStringLiteral("9600")};
    start.logFile = &writer;
    TForm1 &f = makeForm(start);
    AutoTestWaitMs = 0;

    // Free commands whose command and reply lines carry control characters and Latin-1.
    for (const QString &typed : {QStringLiteral("\x01\x7F"), QStringLiteral("\t\xE9")}) {
        setComboText("ComboBoxDebug", typed);
        click("ButtonDebug");
    }
    // One whole RF cycle: start and end lines, the OK lines with their brackets.
    click("ButtonTestRF");
    for (int tick = 0; tick < 300 && TestStep != 12; ++tick)
        RunHandler([&] { f.TimerTestRFTimer(); });
    click("ButtonStopRF");
    ASSERT_TRUE(memo().join(QLatin1Char('\n')).contains(QStringLiteral("【RF Command End】")));

    QStringList expected;
    for (const QString &line : memo())
        expected << shown(line);
    ASSERT_TRUE(expected.join(QString()).contains(QChar(0x2401)));
    ASSERT_TRUE(expected.join(QString()).contains(QChar(0x2421)));

    // Save Log… from the context menu.
    const QString saved = dir.filePath(QStringLiteral("saved.log"));
    std::unique_ptr<QMenu> menu(f.Memo1->createContextMenu(nullptr));
    QAction *save = nullptr;
    for (QAction *action : menu->actions())
        if (action->text() == QStringLiteral("Save Log…"))
            save = action;
    ASSERT_NE(save, nullptr);
    EXPECT_EQ(save->shortcut(), QKeySequence(QKeySequence::Save));
    answerDialogWith(saved);
    save->trigger();
    EXPECT_EQ(readLines(saved), expected);

    // Ctrl+S anywhere in the window does the same.
    f.show();
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    const QString viaKey = dir.filePath(QStringLiteral("key.log"));
    answerDialogWith(viaKey);
    QTest::keyClick(f.ButtonTestRF, Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(readLines(viaKey), expected);
    EXPECT_TRUE(errorBoxes.isEmpty());

    // --log-file: the same lines, each after its time stamp.
    const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d "));
    QStringList logged;
    for (const QString &line : readLines(logPath)) {
        const auto match = stamp.match(line);
        EXPECT_TRUE(match.hasMatch()) << line.toStdString();
        logged << line.mid(match.capturedLength());
    }
    EXPECT_EQ(logged, expected);
}

// --log-file on a file system that fills up (a file size limit): the window says so once, with
// the file, the reason and the first line the file lacks; every new line tries again, and once
// there is room one line says which lines are missing. The file then holds every other line.
TEST_F(SaveLog, AFullLogFileIsSaidOnceAndAgainWhenItIsWrittenAgain) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("session.log"));
    autotest::LineLog logFile;
    std::string error;
    ASSERT_TRUE(logFile.open(logPath.toStdString(), &error)) << error;
    LogFileWriter writer(logFile, logPath.toStdString());
    FormStartValues start{port(), QStringLiteral("9600")};
    start.logFile = &writer;
    TForm1 &f = makeForm(start);
    const qsizetype written = memo().size();
    ASSERT_EQ(readLines(logPath).size(), written);

    const QString notice = QStringLiteral("Log file ") + logPath + QStringLiteral(": ");
    auto notices = [&] { return memo().filter(notice); };
    {
        qmtest::FileSizeLimit full(QFileInfo(logPath).size());
        ASSERT_TRUE(full.ok());
        for (int i = 0; i < 3; ++i)
            f.StatusClick(); // four lines each
        ASSERT_EQ(notices().size(), 1) << memo().join('\n').toStdString();
        const QRegularExpression failed(
            QRegularExpression::escape(notice) +
            QStringLiteral("write failed \\(File too large\\); it lacks the lines from line %1 "
                           "\\(\\d{4}-\\d\\d-\\d\\dT[0-9:.+-]+\\) on; trying again at each new "
                           "line$")
                .arg(written + 1));
        EXPECT_TRUE(failed.match(memo().at(written + 1)).hasMatch())
            << memo().at(written + 1).toStdString();
        EXPECT_EQ(readLines(logPath).size(), written);
    }
    const qsizetype missingTo = memo().size(); // lines written + 1 to this one are missing
    f.StatusClick();
    const QStringList lines = memo();
    EXPECT_EQ(notices().size(), 2);
    // Right after the first line written again.
    EXPECT_EQ(lines.value(missingTo + 1).toStdString(),
              (notice + QStringLiteral("written again from line %1 on; it lacks lines %2 to %3")
                            .arg(missingTo + 1)
                            .arg(written + 1)
                            .arg(missingTo))
                  .toStdString());

    QStringList logged;
    for (const QString &line : readLines(logPath))
        logged << line.mid(line.indexOf(QLatin1Char(' ')) + 1);
    QStringList expected; // the status reply's byte 9E is the C1 control U+009E
    for (const QString &line : lines.mid(0, written) + lines.mid(missingTo))
        expected << inLogFile(line);
    EXPECT_EQ(logged, expected);
}

TEST_F(SaveLog, AFileThatCannotBeWrittenIsReported) {
    makeForm();
    QTemporaryDir dir;
    answerDialogWith(dir.filePath(QStringLiteral("missing/folder/x.log")));
    form().Memo1->saveWithDialog();
    ASSERT_EQ(errorBoxes.size(), 1);
    EXPECT_TRUE(errorBoxes[0].startsWith(QStringLiteral("Could not save the log to ")));
}

} // namespace
