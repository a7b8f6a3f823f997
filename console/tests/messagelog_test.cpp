/*
 * Checks the store that holds a log's text lines and the widget that shows them. The store tests
 * append lines and read them back by index, across its internal boundaries, after a clear and at
 * the length limit. The widget tests share a fixture whose log shows ten lines: they append, bring
 * the view up to date, then drive scroll bar, mouse, keys, menu and accessibility tree and read
 * the result. Appending alone leaves the scroll range as it was, so a test must call syncView or
 * run the event loop before it reads scroll positions or line rectangles.
 */
#include "console/messagelog.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::string lineText(size_t i) {
    // Lengths from 0 to 96 bytes, some with multi-byte characters, so lines land on every
    // position of a chunk and of an index block.
    std::string s = std::to_string(i) + ":";
    // The number in front makes each non-empty line unique, so a line read from the wrong place
    // cannot pass. For i = 5 the text is "5:", five times 'f' and the eight bytes of the bracketed
    // RF: 15 bytes.
    s.append(i % 97, static_cast<char>('a' + i % 26));
    if (i % 5 == 0)
        s += "\xE3\x80\x90RF\xE3\x80\x91";
    return i % 1013 == 0 ? std::string() : s;
}

TEST(LineStore, KeepsEveryLineAcrossChunkAndIndexBoundaries) {
    LineStore store;
    constexpr size_t kLines = 70'000; // > 1 index block, > 3 text chunks
    std::vector<std::string> expected;
    size_t textBytes = 0;
    for (size_t i = 0; i < kLines; ++i) {
        expected.push_back(lineText(i));
        store.append(expected.back());
        textBytes += expected.back().size();
    }
    ASSERT_EQ(store.size(), kLines);
    // kLines stands for "no mismatch". The loop ends at the first wrong line, so a broken store
    // reports one index and not thousands of failures.
    size_t firstWrong = kLines;
    for (size_t i = 0; i < kLines && firstWrong == kLines; ++i)
        if (store.line(i) != expected[i])
            firstWrong = i;
    EXPECT_EQ(firstWrong, kLines) << "first wrong line";
    // The index one past the end gives an empty view. An empty stored line compares equal to that,
    // so only size() tells the two apart.
    EXPECT_EQ(store.line(kLines), std::string_view());
    // Text plus one 8-byte index entry per line, with little waste.
    EXPECT_LT(store.allocatedBytes(), textBytes + kLines * 8 + (3u << 20));

    // Clearing must give back all memory, not just reset the count, and the next append must start
    // again at index 0.
    store.clear();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.allocatedBytes(), 0u);
    store.append("after clear");
    EXPECT_EQ(store.line(0), "after clear");
}

TEST(LineStore, LongLinesGetTheirOwnChunkOrAreCutAtACharacter) {
    LineStore store;
    // A line of exactly the limit must come back whole. The short lines around it show that a long
    // line disturbs neither the one before nor the one after.
    const std::string exact(LineStore::kMaxLineBytes, 'x');
    store.append("before");
    store.append(exact);
    store.append("after");
    EXPECT_EQ(store.line(0), "before");
    EXPECT_EQ(store.line(1), exact);
    EXPECT_EQ(store.line(2), "after");

    std::string wide;
    while (wide.size() <= LineStore::kMaxLineBytes)
        wide += "\xE3\x80\x90"; // U+3010, three bytes
    store.append(wide);
    const std::string_view cut = store.line(3);
    // The characters and the closing "…" take three bytes each, so the cut line can end a byte or
    // two below the limit when that is no multiple of three.
    EXPECT_LE(cut.size(), LineStore::kMaxLineBytes);
    EXPECT_TRUE(cut.ends_with("\xE3\x80\x90\xE2\x80\xA6")); // whole characters, then "…"
    // The longest line is still the one of exactly the limit; the cut one is counted at its stored
    // length, not at the length passed in.
    EXPECT_EQ(store.longestLineBytes(), LineStore::kMaxLineBytes);
}

class MessageLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The frame is added on both sides, so the viewport itself is exactly ten lines high; the
        // expected scroll positions below rest on that.
        log.resize(400, 10 * log.lineHeight() + 2 * log.frameWidth());
        log.show();
    }
    // Whole lines in sight (short lines: no horizontal scroll bar).
    int visible() const { return log.viewport()->height() / log.lineHeight(); }
    void fill(int n, int from = 0) {
        for (int i = from; i < from + n; ++i)
            log.append(QStringLiteral("line %1").arg(i));
        // Applies the pending view update at once, so callers can read scroll values and line
        // positions without running the event loop.
        log.syncView();
    }
    QPoint pointOfLine(qsizetype index) {
        // The rectangle is in viewport coordinates, as the mouse events sent to the viewport need.
        // A line out of view has a null rectangle, so a test must scroll it into sight first.
        const QRect r = log.lineRect(index);
        EXPECT_FALSE(r.isNull()) << "line " << index << " is not in view";
        return r.center();
    }
    MessageLog log;
};

TEST_F(MessageLogTest, BehavesAsAListOfLines) {
    log.append(QString());
    EXPECT_EQ(log.lineCount(), 1); // an empty line in an empty log is a line of its own
    log.append(QStringLiteral("a"));
    log.append(QStringLiteral("-----------【RF Command Start】 No.1 -----------"));
    log.append(QStringLiteral("cr\rlf\n"));
    EXPECT_EQ(log.lines(), QStringList({"", "a", "-----------【RF Command Start】 No.1 -----------",
                                        "cr\rlf\n"}));
    EXPECT_EQ(log.line(2), "-----------【RF Command Start】 No.1 -----------");
    // Each line is followed by a newline, the last one too. The last line holds a line feed of its
    // own, which is kept, so the text ends with two.
    EXPECT_EQ(log.text(), "\na\n-----------【RF Command Start】 No.1 -----------\ncr\rlf\n\n");
    EXPECT_EQ(log.line(4), QString());
    EXPECT_EQ(log.line(-1), QString());

    const quint64 generation = log.generation();
    log.clear();
    EXPECT_EQ(log.lineCount(), 0);
    EXPECT_EQ(log.text(), QString());
    EXPECT_GT(log.generation(), generation);
}

TEST_F(MessageLogTest, FollowsTheNewestLineUntilTheOperatorScrollsUp) {
    fill(100);
    const qsizetype visible = this->visible();
    ASSERT_EQ(visible, 10);
    EXPECT_TRUE(log.followsNewest());
    EXPECT_EQ(log.firstVisibleLine(), 100 - visible);

    log.verticalScrollBar()->setValue(20); // the operator scrolls up
    EXPECT_FALSE(log.followsNewest());
    fill(50, 100);
    EXPECT_EQ(log.firstVisibleLine(), 20);

    // Reaching the bottom again resumes the following: with 155 lines and ten in sight, the first
    // visible line becomes 145.
    log.verticalScrollBar()->setValue(log.verticalScrollBar()->maximum());
    EXPECT_TRUE(log.followsNewest());
    fill(5, 150);
    EXPECT_EQ(log.firstVisibleLine(), 155 - visible);

    log.verticalScrollBar()->setValue(0);
    log.clear(); // a cleared log follows new lines again
    fill(30);
    EXPECT_EQ(log.firstVisibleLine(), 30 - visible);
}

TEST_F(MessageLogTest, AppendsAreFoldedIntoOneViewUpdate) {
    // Three lines fit in the view, and their update is done before the signal is connected, so
    // only the appends below are counted.
    fill(3);
    int rangeChanges = 0;
    QObject::connect(log.verticalScrollBar(), &QScrollBar::rangeChanged,
                     [&](int, int) { ++rangeChanges; });
    for (int i = 0; i < 1000; ++i)
        log.append(QStringLiteral("x"));
    EXPECT_EQ(rangeChanges, 0); // nothing but the store is touched per line
    QCoreApplication::processEvents();
    EXPECT_EQ(rangeChanges, 1);
    EXPECT_EQ(log.verticalScrollBar()->maximum(), 1003 - visible());
}

TEST_F(MessageLogTest, ClickShiftClickAndDragSelectLinesThatCopyCopies) {
    fill(30);
    log.verticalScrollBar()->setValue(0);
    QWidget *vp = log.viewport();

    QTest::mouseClick(vp, Qt::LeftButton, {}, pointOfLine(2));
    EXPECT_EQ(log.selectedText(), "line 2");
    QTest::mouseClick(vp, Qt::LeftButton, Qt::ShiftModifier, pointOfLine(4));
    EXPECT_EQ(log.selectionFirst(), 2);
    EXPECT_EQ(log.selectionLast(), 4);

    // Drag from line 6 up to line 5.
    QTest::mousePress(vp, Qt::LeftButton, {}, pointOfLine(6));
    // In a move event no button changes, hence NoButton; the held left button goes into the
    // argument after it, which marks the move as a drag.
    QMouseEvent move(QEvent::MouseMove, pointOfLine(5), vp->mapToGlobal(pointOfLine(5)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(vp, &move);
    QTest::mouseRelease(vp, Qt::LeftButton, {}, pointOfLine(5));
    // The drag went upwards, yet the text comes in log order.
    EXPECT_EQ(log.selectedText(), "line 5\nline 6");

    QApplication::clipboard()->clear();
    QTest::keyClick(&log, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "line 5\nline 6");

    // A click below the last line selects the last line.
    log.clear();
    fill(2);
    QTest::mouseClick(vp, Qt::LeftButton, {}, QPoint(10, vp->height() - 2));
    EXPECT_EQ(log.selectedText(), "line 1");
}

TEST_F(MessageLogTest, ContextMenuOffersCopySelectAllAndSaveLog) {
    fill(3);
    // The caller owns the returned menu; the smart pointer deletes it, also when reset replaces it
    // below.
    std::unique_ptr<QMenu> menu(log.createContextMenu(nullptr));
    const QList<QAction *> actions = menu->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), "Save Log…");
    EXPECT_EQ(actions[3]->shortcut(), QKeySequence(QKeySequence::Save));
    EXPECT_EQ(actions[0]->text(), "Copy");
    EXPECT_FALSE(actions[0]->isEnabled()); // nothing selected yet
    EXPECT_EQ(actions[1]->text(), "Select All");
    actions[1]->trigger();
    EXPECT_EQ(log.selectionFirst(), 0);
    EXPECT_EQ(log.selectionLast(), 2);

    menu.reset(log.createContextMenu(nullptr));
    ASSERT_TRUE(menu->actions()[0]->isEnabled());
    QApplication::clipboard()->clear();
    menu->actions()[0]->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "line 0\nline 1\nline 2");

    log.clear();
    EXPECT_FALSE(log.hasSelection());
}

TEST_F(MessageLogTest, LinesAreListItemsForAssistiveTechnology) {
    fill(20);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&log);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    EXPECT_TRUE(list->state().readOnly);
    EXPECT_EQ(list->childCount(), 20);

    log.selectLines(19, 19);
    QAccessibleInterface *item = list->child(19);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->role(), QAccessible::ListItem);
    EXPECT_EQ(item->text(QAccessible::Name), "line 19");
    EXPECT_TRUE(item->state().selected);
    EXPECT_FALSE(item->state().offscreen);
    EXPECT_EQ(list->indexOfChild(item), 19);
    EXPECT_EQ(item->parent(), list);
    EXPECT_EQ(list->child(19), item); // one interface per line
    EXPECT_TRUE(list->child(0)->state().offscreen);
    EXPECT_FALSE(list->child(0)->state().selected);
    EXPECT_EQ(list->child(20), nullptr);

    // Accessible rectangles and childAt both use screen coordinates, so the centre of an item must
    // lead back to the same item.
    const QRect r = item->rect();
    QAccessibleInterface *hit = list->childAt(r.center().x(), r.center().y());
    EXPECT_EQ(hit, item);

    log.clear();
    EXPECT_EQ(list->childCount(), 0);
    // Index 0 was already asked for before the clear. The new line there has another text, so an
    // interface that kept the old line would be noticed.
    fill(1, 100);
    QAccessibleInterface *fresh = list->child(0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->text(QAccessible::Name), "line 100");
}

TEST_F(MessageLogTest, PaintsControlCharactersAndVeryLongLines) {
    log.append(QStringLiteral("tab\there, bell\a, cr\r"));
    log.append(QString(200000, QLatin1Char('w')));
    log.append(QStringLiteral("【】"));
    log.syncView();
    EXPECT_GT(log.horizontalScrollBar()->maximum(), 0);
    const QImage image = log.grab().toImage(); // paints without trouble
    EXPECT_FALSE(image.isNull());
}

} // namespace
