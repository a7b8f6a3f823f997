#include "console/memoedit.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>
#include <gtest/gtest.h>

namespace {

TEST(MemoEdit, OperatorInputStopsAtMaxLengthProgramTextDoesNot) {
    MemoEdit memo;
    memo.setMaxLength(5);
    memo.setPlainText(QStringLiteral("abc"));
    memo.moveCursor(QTextCursor::End);
    QTest::keyClicks(&memo, QStringLiteral("defgh"));
    EXPECT_EQ(memo.toPlainText(), "abcde");
    QTest::keyClick(&memo, Qt::Key_Return);
    EXPECT_EQ(memo.toPlainText(), "abcde");

    // Deleting makes room again; a paste is cut to the room there is.
    QTest::keyClick(&memo, Qt::Key_Backspace);
    QApplication::clipboard()->setText(QStringLiteral("XYZ"));
    memo.paste();
    EXPECT_EQ(memo.toPlainText(), "abcdX");

    // A selection is replaced: its characters count as room.
    memo.selectAll();
    QApplication::clipboard()->setText(QStringLiteral("1234567"));
    memo.paste();
    EXPECT_EQ(memo.toPlainText(), "12345");

    memo.setPlainText(QString(80, QLatin1Char('t')));
    EXPECT_EQ(memo.toPlainText().size(), 80);
    memo.setMaxLength(0); // no limit
    memo.moveCursor(QTextCursor::End);
    QTest::keyClicks(&memo, QStringLiteral("uv"));
    EXPECT_EQ(memo.toPlainText().size(), 82);
}

} // namespace
