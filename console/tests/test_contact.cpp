// The CPU Card and SAM pages and the ICC auto test: the text helpers alone, then the real window
// against the simulated reader.
#include "console/autotestlabels.h"
#include "console/tests/formfixture.h"
#include "console/tests/testprint.h"
#include "protocol/apdutext.h"
#include "protocol/replydata.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

struct ReplyCase {
    const char *name;
    std::string buffer; // what the reply buffer holds; bytes past length must never show
    // Passed on its own and not taken from the buffer, so a row can claim fewer characters than
    // the buffer holds, none, or a negative number; the last two must give an empty text.
    int length;
    std::string expected;
};

// The first five characters of a reply are its header and are skipped. The rest is cut into pairs,
// each followed by a space, and a last character without a partner stands alone with no space.
// With length 8, "P8100ABC" leaves "ABC", which becomes "AB C".
TEST(ReplyDataText, PairsFromPositionFiveBoundedByLength) {
    using namespace std::string_literals;
    // The row with NUL bytes needs the s suffix on both texts: a plain literal would end at the
    // first NUL when it is turned into a std::string, and the row would lose the bytes it is
    // about.
    const std::vector<ReplyCase> cases = {
        {"header only", "P8100", 5, ""},
        {"shorter than the header", "P81", 3, ""},
        {"zero length", "P8100AB", 0, ""},
        {"negative length", "P8100AB", -1, ""},
        {"one pair", "P81003B", 7, "3B "},
        {"even data ends in a space", "P90000102039000", 15, "01 02 03 90 00 "},
        {"odd data ends without a space", "P8100ABC", 8, "AB C"},
        {"one odd character", "P8100A", 6, "A"},
        {"bytes past the length stay out", "P8100ABCDEFGH", 9, "AB CD "},
        {"odd length cuts a pair in the buffer", "P8100ABCDEF", 8, "AB C"},
        {"NUL bytes inside are copied", "P8100A\0B\0"s, 9, "A\0 B\0 "s},
        {"characters are not interpreted", "P8100zz  ", 9, "zz    "},
    };
    for (const ReplyCase &c : cases) {
        // A heap copy of exactly the buffer's bytes lets the sanitizer catch a read past it.
        std::vector<char> reply(c.buffer.begin(), c.buffer.end());
        EXPECT_EQ(replydata::DataText(reply.data(), c.length), c.expected) << c.name;
    }
    // A null reply gives an empty text even when the length claims data, here 9 - 5 = 4
    // characters.
    EXPECT_EQ(replydata::DataText(nullptr, 9), "");
}

// Spaces and commas are skipped, so digits pair up across them: "1,2,3,4" gives the bytes 12 and
// 34. Another character ends the reading, as in "FF-FF", which keeps FF. Letters come out in upper
// case. When not one whole byte was read the result is empty, without even the prefix, and the
// pages take that as nothing to send.
TEST(ApduCommandText, BytesAsDigitsBehindThePrefix) {
    struct Case {
        const char *prefix;
        const char *text;
        std::string expected;
    };
    // The rows that expect an empty text differ in why no byte was found: no text, separators
    // alone, a character that is no hex digit at the start, an empty first line, a single digit,
    // and a null pointer.
    const std::vector<Case> cases = {
        {"C90", "00 84 00 00 08", "C900084000008"},
        {"C91", "00 84 00 00 08", "C910084000008"},
        {"C90", "0084000008", "C900084000008"},
        {"C90", "1,2,3,4", "C901234"},
        {"C90", "ab cd", "C90ABCD"},
        {"C90", "123", "C9012"},            // a last digit without its partner is dropped
        {"C90", "00 A4\n3F 00", "C9000A4"}, // only the first line counts
        {"C90", "00 A4\r\n3F 00", "C9000A4"},
        {"C90", "FF-FF", "C90FF"},
        {"C90", "", ""},
        {"C90", "   , ", ""},
        {"C90", "G0 84", ""},
        {"C90", "\n00 84", ""},
        {"C90", "7", ""},
        {"C90", nullptr, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(apdu::CommandText(c.prefix, c.text), c.expected)
            << c.prefix << " " << (c.text ? c.text : "(null)");
}

// The bytes past the limit have another value, so one byte too many would show up as FF at the
// end. The expected text is the 3 characters of the prefix and 256 * 2 = 512 digits.
TEST(ApduCommandText, StopsAfter256Bytes) {
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += i < 256 ? "5A " : "FF ";
    std::string expected = "C90";
    for (int i = 0; i < 256; ++i)
        expected += "5A";
    EXPECT_EQ(apdu::CommandText("C90", text.c_str()), expected);
}

// Index 14 is the last one that gives a text and 15 the first that gives null, so a caller has to
// check the result before using it. The choosers rely on this range too: their empty item sits
// right behind the last template.
TEST(ApduTemplates, TextsByIndexAndNoneOutsideTheTable) {
    EXPECT_STREQ(apdu::TemplateText(0), "00 84 00 00 08");
    EXPECT_STREQ(apdu::TemplateText(4), "00 A4");
    EXPECT_STREQ(apdu::TemplateText(14), "84 24 00 01");
    for (int index : {-1, 15, 16, 1000})
        EXPECT_EQ(apdu::TemplateText(index), nullptr) << index;
    // Every template is spaced upper-case pairs that convert back to themselves.
    for (const apdu::Template &t : apdu::kTemplates) {
        // The pairs start at position 3, behind "C90", and a space goes before each pair but the
        // first. "00 A4" becomes "C9000A4" and then "00 A4" again. A template with lower-case
        // letters, an odd digit, a comma or a space at its end would not come back as it was.
        const std::string command = apdu::CommandText("C90", t.text);
        std::string spaced;
        for (size_t i = 3; i < command.size(); i += 2)
            spaced += (i > 3 ? " " : "") + command.substr(i, 2);
        EXPECT_EQ(spaced, t.text) << t.caption;
    }
}

// The rate is errors * 100 / cycles, shown with up to 15 significant digits and no trailing zeros:
// 1 of 3 gives 33.3333333333333. It can pass 100, since one cycle can count two errors, and with 0
// cycles it is 0 instead of a division by zero.
TEST(AutoTestLabels, CountsAndRate) {
    struct Case {
        int errors;
        int cycles;
        const char *count;
        const char *error;
    };
    const std::vector<Case> cases = {
        {0, 1, "Count: 0/1", "Error: 0%"},
        {1, 1, "Count: 1/1", "Error: 100%"},
        {1, 3, "Count: 1/3", "Error: 33.3333333333333%"},
        {1, 8, "Count: 1/8", "Error: 12.5%"},
        {2, 1, "Count: 2/1", "Error: 200%"},
        {2, 3, "Count: 2/3", "Error: 66.6666666666667%"},
        {1, 2147483647, "Count: 1/2147483647", "Error: 4.6566128752458E-8%"},
        {0, 0, "Count: 0/0", "Error: 0%"}, // counters cleared during a cycle
        {3, 0, "Count: 3/0", "Error: 0%"},
    };
    for (const Case &c : cases) {
        // The position of the row in the table is added to the message of a failing check, because
        // the rows have no names of their own.
        SCOPED_TRACE(testing::Message() << "row " << (&c - std::data(cases)));
        EXPECT_EQ(AutoTestCountText(c.errors, c.cycles), QString::fromLatin1(c.count));
        // The rate shows the decimal separator of the user's locale.
        const QString error =
            QString::fromLatin1(c.error).replace(QLatin1Char('.'), QLocale().decimalPoint());
        EXPECT_EQ(AutoTestErrorText(c.errors, c.cycles), error) << c.errors << "/" << c.cycles;
    }
}

// ---------------------------------------------------------------------------------------------
// The pages against the simulated reader

class ContactPages : public FormFixture {
  protected:
    // The order matters: the simulated reader has to be up before the window connects to it, and
    // the commands the window sends while it starts are dropped last, so that a test finds just
    // its own in commands().
    void SetUp() override {
        FormFixture::SetUp();
        // A fatal failure in the base SetUp returns from that function alone. Without this check
        // the window would be made on a fixture that is not ready.
        if (HasFatalFailure())
            return;
        makeForm();
        // The ICC card is in the reader's IC station; the SAM sits in its slot.
        simControl("card at ic");
        clearCommands();
    }

    // This overload hides the memo() of FormFixture, which returns the lines of the log. That is
    // why the tests here write FormFixture::memo() when they mean the log.
    QPlainTextEdit *memo(const char *name) { return control<QPlainTextEdit>(name); }
    QString text(const char *name) { return memo(name)->toPlainText(); }
    void setText(const char *name, const QString &t) { memo(name)->setPlainText(t); }

    // Picks an item of a chooser as the operator does: the current item changes and the
    // chooser reports the activation.
    void pick(const char *chooser, int index) {
        // setCurrentIndex does not emit activated, which Qt keeps for a choice by the user, so the
        // signal is emitted by hand. The index is set first, so a slot that asks the box for its
        // current item sees the new one.
        auto *box = control<QComboBox>(chooser);
        box->setCurrentIndex(index);
        emit box->activated(index);
    }

    // The reply text of the last Host line of the log.
    std::string lastReply() {
        // The search runs from the end, so replies of earlier exchanges in the same log are passed
        // over. The prefix is cut off and the bare reply with its five-character header is left.
        const QStringList lines = FormFixture::memo();
        for (qsizetype i = lines.size() - 1; i >= 0; --i)
            if (lines[i].startsWith(kHostIn))
                return lines[i].mid(kHostIn.size()).toStdString();
        // Without a reply line in the log the result is empty, and lastReplyData() then gives an
        // empty text as well.
        return {};
    }
    // Builds the text a reply memo should show from the reply in the log, with the helper that
    // ReplyDataText checks on its own. A comparison with the memo thus ties what the page shows to
    // what the log says was received.
    std::string lastReplyData() {
        const std::string reply = lastReply();
        return replydata::DataText(reply.data(), static_cast<int>(reply.size()));
    }
};

TEST_F(ContactPages, SendTemplateOnTheCpuCardPage) {
    click("ButtonICCPwrON");
    // Taken after the power on, so that memoFrom(before) holds the lines of the APDU exchange
    // alone.
    const qsizetype before = FormFixture::memo().size();
    click("ButtonSendAPDU");

    EXPECT_EQ(lastCommands(2), (std::vector<std::string>{"C81", "C900084000008"}));
    const QStringList log = memoFrom(before);
    // A completed exchange writes four lines: an empty one, the numbered result, the command and
    // the reply. A failed one writes the first two only, which the tests below rely on.
    ASSERT_EQ(log.size(), 4) << log.join('\n').toStdString();
    EXPECT_EQ(log[0], QString());
    EXPECT_TRUE(log[1].startsWith(QStringLiteral("3: Exchange APDU (OK, ReturnLen =   ")))
        << log[1].toStdString();
    EXPECT_EQ(log[2], QStringLiteral("    Host ==>  : C900084000008"));
    // Eight challenge bytes and the status word 90 00, as spaced pairs.
    const std::string reply = lastReply();
    // The 20 characters after the header are 8 challenge bytes as 16 digits and the status word as
    // 4. The status word therefore starts at 5 + 16 = 21.
    ASSERT_EQ(reply.size(), 5u + 20u) << reply;
    EXPECT_EQ(reply.substr(0, 5), "P9000");
    EXPECT_EQ(reply.substr(21), "9000");
    EXPECT_EQ(text("MemoRapdu").toStdString(), lastReplyData());
    EXPECT_TRUE(text("MemoRapdu").endsWith(QStringLiteral("90 00 ")));
    // Memo3 shows the replies of the SAM page and must stay empty when the CPU Card page sends.
    EXPECT_EQ(text("Memo3"), QString());
}

// The SAM page runs the same exchange as the CPU Card page with its own parts: prefix C91 instead
// of C90, Memo2 for the command and Memo3 for the reply. The checks on MemoRapdu make sure the
// pages are not mixed up.
TEST_F(ContactPages, SendOnTheSamPageUsesC91AndItsOwnMemos) {
    click("Button24"); // SAM PowerON
    EXPECT_EQ(lastCommands(1), std::vector<std::string>{"C85"});
    const QString atr = text("Memo3");
    EXPECT_FALSE(atr.isEmpty());
    EXPECT_EQ(atr.toStdString(), lastReplyData());
    EXPECT_TRUE(
        FormFixture::memo().contains(QStringLiteral("2: SAM card power on (OK, ReturnLen =   ") +
                                     QString::number(lastReply().size()) + QLatin1Char(')')));

    // The template gives the start of the command and the appended text the rest, so the memo
    // reads "00 A4 00 00 02 3F 00" and is sent as C91 followed by those seven bytes.
    pick("ComboBox1", 4); // Select: "00 A4", completed by the operator
    setText("Memo2", text("Memo2") + QStringLiteral(" 00 00 02 3F 00"));
    click("Button17");
    EXPECT_EQ(lastCommands(1), std::vector<std::string>{"C9100A40000023F00"});
    EXPECT_EQ(text("Memo3").toStdString(), lastReplyData());
    EXPECT_EQ(text("MemoRapdu"), QString());
    EXPECT_EQ(FormFixture::memo().filter(QStringLiteral("Exchange APDU (OK")).size(), 1);
}

// Three outcomes are told apart: a positive answer fills the memo with its data, a negative one is
// still a completed exchange but has no data to show, and a failed one leaves the memo cleared.
// The number 4 in the last log line shows that failed and negative exchanges use up a message
// number too.
TEST_F(ContactPages, PowerOnShowsTheAnswerToResetOrNothing) {
    click("ButtonICCPwrON");
    EXPECT_EQ(lastCommands(1), std::vector<std::string>{"C81"});
    EXPECT_EQ(FormFixture::memo().filter(QStringLiteral(": Ic card power on (OK")).size(), 1);
    EXPECT_TRUE(text("MemoRapdu").startsWith(QStringLiteral("3B ")));
    EXPECT_EQ(text("MemoRapdu").toStdString(), lastReplyData());

    // A negative answer: Host lines, and an empty memo.
    simControl("icc mute on");
    click("ButtonICCPwrON");
    // The whole reply is the five characters of the header, so there is nothing behind it for the
    // memo.
    EXPECT_EQ(lastReply(), "N8161");
    EXPECT_EQ(text("MemoRapdu"), QString());

    // A failed exchange: the error line alone, and the memo cleared at the start.
    setText("MemoRapdu", QStringLiteral("old"));
    simControl("fault nak once");
    const qsizetype before = FormFixture::memo().size();
    click("ButtonICCPwrON");
    EXPECT_EQ(memoFrom(before),
              (QStringList{QString(), QStringLiteral("4: Ic card power on (Error  -4)")}));
    EXPECT_EQ(text("MemoRapdu"), QString());
}

// Power down differs from power on in that the reply memo is not cleared at the start, so the last
// answer stays readable. Each row checks this for a good exchange and for a refused one.
TEST_F(ContactPages, PowerDownNeverTouchesTheReplyMemo) {
    struct Case {
        const char *button;
        const char *memo;
        const char *command;
        const char *label;
    };
    const Case cases[] = {
        {"ButtonICCPwrDown", "MemoRapdu", "C80", "Ic card power down"},
        {"Button25", "Memo3", "C84", "SAM card power down"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << (&c - std::data(cases)));
        // A known text is put in so that both clearing and overwriting would be noticed.
        setText(c.memo, QStringLiteral("3B 59 "));
        clearCommands();
        qsizetype before = FormFixture::memo().size();
        click(c.button);
        EXPECT_EQ(lastCommands(1), std::vector<std::string>{c.command});
        QStringList log = memoFrom(before);
        ASSERT_EQ(log.size(), 4) << c.button;
        EXPECT_TRUE(log[1].endsWith(QStringLiteral(": ") + QString::fromLatin1(c.label) +
                                    QStringLiteral(" (OK, ReturnLen =   5)")))
            << log[1].toStdString();
        EXPECT_EQ(text(c.memo), QStringLiteral("3B 59 "));

        simControl("fault nak once");
        before = FormFixture::memo().size();
        click(c.button);
        log = memoFrom(before);
        ASSERT_EQ(log.size(), 2) << c.button;
        EXPECT_TRUE(log[1].endsWith(QStringLiteral(" (Error  -4)"))) << log[1].toStdString();
        EXPECT_EQ(text(c.memo), QStringLiteral("3B 59 "));
    }
}

// A text without one whole byte is turned down before anything else happens: no command, no log
// line, no message number used, and the reply memo is not even cleared. This is unlike a failed
// exchange, which clears the memo first.
TEST_F(ContactPages, MemoWithoutHexBytesSendsAndLogsNothing) {
    const QString cases[] = {
        QString(),
        QStringLiteral("   ,  "),
        QStringLiteral("G0 84 00 00 08"),
        QStringLiteral("-00 84"),
        QStringLiteral("\n00 84 00 00 08"),
        QStringLiteral("7"),
        QStringLiteral("０８ 84"), // full-width digits are not hex digits
    };
    struct Page {
        const char *send;
        const char *command;
        const char *reply;
    };
    const Page pages[] = {{"ButtonSendAPDU", "MemoSapdu", "MemoRapdu"},
                          {"Button17", "Memo2", "Memo3"}};
    setText("MemoRapdu", QStringLiteral("kept"));
    setText("Memo3", QStringLiteral("kept too"));
    // The log and the message number are taken once, before the loops, so the checks at the end
    // cover each text on both pages together.
    const QStringList log = FormFixture::memo();
    const int messageNo = MessageNo;
    for (const Page &page : pages) {
        for (const QString &typed : cases) {
            setText(page.command, typed);
            click(page.send);
            EXPECT_TRUE(commands().empty()) << page.send << " " << typed.toStdString();
        }
    }
    EXPECT_EQ(FormFixture::memo(), log);
    EXPECT_EQ(MessageNo, messageNo);
    EXPECT_EQ(text("MemoRapdu"), QStringLiteral("kept"));
    EXPECT_EQ(text("Memo3"), QStringLiteral("kept too"));
}

TEST_F(ContactPages, OnlyTheFirstLineAndAtMost256BytesAreSent) {
    click("ButtonICCPwrON");
    // The line break falls in the middle of a command. What is sent is the first line alone, "00
    // A4", and not the bytes of both lines joined.
    setText("MemoSapdu", QStringLiteral("00 A4\n04 00 08 F0 53 49 4D 41 50 50 01"));
    click("ButtonSendAPDU");
    EXPECT_EQ(lastCommands(1), std::vector<std::string>{"C9000A4"});

    QString many;
    // The values count up and start again at 00 after FF, so the 256th byte is FF and the 257th
    // would be 00. A command ending in FEFF shows that the cut is neither early nor late. The
    // digits are typed in lower case and sent in upper case.
    for (int i = 0; i < 300; ++i)
        many += QStringLiteral("%1 ").arg(i % 256, 2, 16, QLatin1Char('0'));
    setText("MemoSapdu", many);
    click("ButtonSendAPDU");
    const std::string sent = lastCommands(1).at(0);
    ASSERT_EQ(sent.size(), 3u + 512u);
    EXPECT_EQ(sent.substr(0, 9), "C90000102");
    EXPECT_EQ(sent.substr(sent.size() - 4), "FEFF");
    // The log has to end with a reply line, which shows that the longest command still made a
    // complete exchange.
    EXPECT_EQ(FormFixture::memo().last(), kHostIn + QString::fromStdString(lastReply()));
}

// After a negative answer to an APDU the memo shows the command as it was sent, not the reply. The
// failed exchange that follows finds that text in the memo, so the empty memo at the end proves
// the clearing.
TEST_F(ContactPages, NegativeAnswerShowsTheCommandTextAndFailureLeavesTheMemoEmpty) {
    click("ButtonICCPwrON");
    simControl("icc refuse once");
    setText("MemoSapdu", QStringLiteral("00 84 00 00 08"));
    click("ButtonSendAPDU");
    EXPECT_EQ(lastReply(), "N9063");
    EXPECT_EQ(text("MemoRapdu"), QStringLiteral("C900084000008"));

    // The memo is cleared before sending and stays empty when the exchange fails.
    simControl("fault badbcc once");
    const qsizetype before = FormFixture::memo().size();
    click("ButtonSendAPDU");
    const QStringList log = memoFrom(before);
    ASSERT_EQ(log.size(), 2);
    EXPECT_TRUE(log[1].endsWith(QStringLiteral(": Exchange APDU (Error  -5)")));
    EXPECT_EQ(text("MemoRapdu"), QString());

    // The same on the SAM page.
    click("Button24");
    simControl("sam refuse once");
    setText("Memo2", QStringLiteral("00,84,00,00,04"));
    click("Button17");
    EXPECT_EQ(text("Memo3"), QStringLiteral("C910084000004"));
}

// Replies of unusual length, set up for one C90 command each, so the exchange after them gets the
// normal answer again.
TEST_F(ContactPages, ReplyShapesInTheMemo) {
    click("ButtonICCPwrON");
    // The challenge reply padded to 30 characters: 25 data characters, the last one alone.
    simControl("fault long 30 once cmd C90");
    click("ButtonSendAPDU");
    const std::string reply = lastReply();
    ASSERT_EQ(reply.size(), 30u);
    const QString shown = text("MemoRapdu");
    EXPECT_EQ(shown.toStdString(), lastReplyData());
    EXPECT_TRUE(shown.endsWith(QStringLiteral(" 0"))) << shown.toStdString();
    // The 25 data characters make 12 pairs of three characters with their space, and one character
    // alone: 37 in all.
    EXPECT_EQ(shown.size(), 12 * 3 + 1);

    // A reply that does not fit the 2048-character buffer is a failed exchange.
    simControl("fault long 3000 once cmd C90");
    click("ButtonSendAPDU");
    EXPECT_TRUE(FormFixture::memo().last().endsWith(QStringLiteral(": Exchange APDU (Error  -6)")));
    EXPECT_EQ(text("MemoRapdu"), QString());
    // The line is clean for the next exchange.
    click("ButtonSendAPDU");
    EXPECT_TRUE(text("MemoRapdu").endsWith(QStringLiteral("90 00 ")));
}

// Both Clear buttons reset the counters and labels of the ICC test, which the two pages share, but
// each empties just the reply memo of its own page. The command memos keep what was typed.
TEST_F(ContactPages, ClearResetsTheCountersAndClearsOnlyItsOwnPage) {
    struct Case {
        const char *button;
        const char *cleared;
        const char *kept;
    };
    const Case cases[] = {{"ButtonClearAPDU", "MemoRapdu", "Memo3"},
                          {"Button22", "Memo3", "MemoRapdu"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << (&c - std::data(cases)));
        // Values other than zero are set in the counters and the labels for each row, because the
        // row before has already cleared them.
        IccTestCount = 7;
        IccErrorCount = 2;
        form().LabelIccCnt->setText(QStringLiteral("Count: 2/7"));
        form().LabelIccErr->setText(QStringLiteral("Error: 28.5714285714286%"));
        setText("MemoSapdu", QStringLiteral("00 B0"));
        setText("Memo2", QStringLiteral("00 B2"));
        setText(c.cleared, QStringLiteral("AA BB "));
        setText(c.kept, QStringLiteral("CC DD "));
        click(c.button);
        EXPECT_EQ(IccTestCount, 0) << c.button;
        EXPECT_EQ(IccErrorCount, 0) << c.button;
        EXPECT_EQ(form().LabelIccCnt->text(), QString()) << c.button;
        EXPECT_EQ(form().LabelIccErr->text(), QString()) << c.button;
        EXPECT_EQ(text(c.cleared), QString()) << c.button;
        EXPECT_EQ(text(c.kept), QStringLiteral("CC DD ")) << c.button;
        EXPECT_EQ(text("MemoSapdu"), QStringLiteral("00 B0"));
        EXPECT_EQ(text("Memo2"), QStringLiteral("00 B2"));
    }
    EXPECT_TRUE(commands().empty());
}

// The empty item comes last, at index kTemplateCount, so the index of each other item is also its
// index in the table of templates.
TEST_F(ContactPages, ChoosersHoldTheTemplatesAndAnEmptyItem) {
    for (const char *name : {"ComboBoxApduCMD", "ComboBox1"}) {
        auto *box = control<QComboBox>(name);
        ASSERT_EQ(box->count(), apdu::kTemplateCount + 1) << name;
        for (int i = 0; i < apdu::kTemplateCount; ++i)
            EXPECT_EQ(box->itemText(i), QString::fromUtf8(apdu::kTemplates[i].caption)) << name;
        EXPECT_EQ(box->itemText(apdu::kTemplateCount), QString()) << name;
    }
}

TEST_F(ContactPages, TemplateSelectionFillsOnlyItsOwnPage) {
    struct Page {
        const char *chooser;
        const char *memo;
        const char *other;
    };
    const Page pages[] = {{"ComboBoxApduCMD", "MemoSapdu", "Memo2"},
                          {"ComboBox1", "Memo2", "MemoSapdu"}};
    for (const Page &p : pages) {
        for (int i = 0; i < apdu::kTemplateCount; ++i) {
            // Two lines are put in before each pick, so a block count of 1 afterwards shows that
            // the template replaced the text and was not added to it.
            setText(p.memo, QStringLiteral("typed by hand\nsecond line"));
            setText(p.other, QStringLiteral("other page"));
            pick(p.chooser, i);
            EXPECT_EQ(text(p.memo), QString::fromLatin1(apdu::kTemplates[i].text)) << p.chooser;
            EXPECT_EQ(memo(p.memo)->blockCount(), 1);
            EXPECT_EQ(text(p.other), QStringLiteral("other page")) << p.chooser;
        }
        // The empty item has no template: the memo keeps its text.
        setText(p.memo, QStringLiteral("00 A4 04 00"));
        pick(p.chooser, apdu::kTemplateCount);
        EXPECT_EQ(text(p.memo), QStringLiteral("00 A4 04 00")) << p.chooser;

        // Typing into the chooser's edit field selects nothing.
        auto *box = control<QComboBox>(p.chooser);
        // No item is current and the edit field is empty before the typing starts, so the typed
        // word is all the chooser has to go by.
        box->setCurrentIndex(-1);
        QTest::keyClicks(box->lineEdit(), QStringLiteral("Select"));
        EXPECT_EQ(text(p.memo), QStringLiteral("00 A4 04 00")) << p.chooser;
    }
    EXPECT_TRUE(commands().empty());
}

// The Down key makes the box report an activation, as a click on an item would, and the template
// is filled in. setCurrentIndex changes the item without that signal, so the memo has to keep its
// text.
TEST_F(ContactPages, TemplatePickedWithTheKeyboard) {
    auto *box = control<QComboBox>("ComboBoxApduCMD");
    setText("MemoSapdu", QStringLiteral("typed"));
    box->setCurrentIndex(0);
    QTest::keyClick(box, Qt::Key_Down);
    EXPECT_EQ(box->currentIndex(), 1);
    EXPECT_EQ(text("MemoSapdu"), QStringLiteral("00 C0 00 00"));
    // A change of item by the program is no pick.
    box->setCurrentIndex(4);
    EXPECT_EQ(text("MemoSapdu"), QStringLiteral("00 C0 00 00"));
}

// ---------------------------------------------------------------------------------------------
// ICC auto test

class IccAutoTest : public ContactPages {
  protected:
    QString cntLabel() { return form().LabelIccCnt->text(); }
    QString errLabel() { return form().LabelIccErr->text(); }
    // All the controls must agree: both group boxes and the start button disabled and the timer
    // on. This is not the opposite of idle(), since a half-switched window fails both, so tests
    // check the one they expect.
    bool running() {
        return !form().GroupBoxAPDU->isEnabled() && !form().GroupBoxComm->isEnabled() &&
               !form().ButtonTestICC->isEnabled() && form().TimerTestICC->isActive();
    }
    bool idle() {
        return form().GroupBoxAPDU->isEnabled() && form().GroupBoxComm->isEnabled() &&
               form().ButtonTestICC->isEnabled() && !form().TimerTestICC->isActive();
    }
    // Calls the handler of the timer directly, so a test moves the cycle on one tick at a time and
    // hundreds of idle ticks take no waiting.
    void tick() { form().TimerTestICCTimer(); }
    // Ticks until TestStep reaches step; false if it does not within limit ticks.
    bool tickUntil(int step, int limit = 20) {
        for (int i = 0; i < limit && TestStep != step; ++i)
            tick();
        return TestStep == step;
    }
    // Test lines written since before (every line of the log the test wrote).
    QStringList lines(qsizetype before) { return memoFrom(before); }
};

// The click does the work of step 0 itself: it counts the cycle and sends C22. The ticks then go
// through the steps 1 poll with C10 until the card is in place, 2 power on with C81, 3 power down
// with C80, 4 a pause, and 5 eject with C30. Step 6 begins the idle ticks.
TEST_F(IccAutoTest, OneGoodCycleThenIdleTicksThenTheNextCycle) {
    const qsizetype before = FormFixture::memo().size();
    const int messageNo = MessageNo;
    setText("MemoRapdu", QStringLiteral("old"));
    click("ButtonTestICC");
    EXPECT_EQ(commands(), std::vector<std::string>{"C22"});
    EXPECT_EQ(cntLabel(), QStringLiteral("Count: 0/1"));
    EXPECT_EQ(errLabel(), QStringLiteral("Error: 0%"));
    EXPECT_EQ(text("MemoRapdu"), QString());
    EXPECT_TRUE(running());
    EXPECT_EQ(TestStep, 1);

    ASSERT_TRUE(tickUntil(6));
    // The card waits in the IC station, so the first poll may already find it in place.
    std::vector<std::string> sent = commands();
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent.front(), "C22");
    // The commands between the first and the last three are the polls. Their number is left open,
    // because it depends on when the reader reports the card.
    for (size_t i = 1; i + 3 < sent.size(); ++i)
        EXPECT_EQ(sent[i], "C10");
    EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
              (std::vector<std::string>{"C81", "C80", "C30"}));
    // Test exchanges write no result lines: only the OK line, and MessageNo stays.
    EXPECT_EQ(lines(before), QStringList{QStringLiteral("...Test ICC 1 : OK!")});
    EXPECT_EQ(MessageNo, messageNo);
    EXPECT_TRUE(text("MemoRapdu").startsWith(QStringLiteral("3B ")));
    EXPECT_EQ(IccTestCount, 1);
    EXPECT_EQ(IccErrorCount, 0);
    EXPECT_EQ(cntLabel(), QStringLiteral("Count: 0/1"));
    EXPECT_TRUE(running());

    // 101 idle ticks send nothing, then the next cycle begins.
    clearCommands();
    for (int i = 0; i < 101; ++i) {
        // Checked before each tick, so TestStep may not be back at 0 early: the 101st tick has to
        // be the one that gets there.
        ASSERT_NE(TestStep, 0) << "idle tick " << i;
        tick();
    }
    EXPECT_EQ(TestStep, 0);
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(errLabel(), QStringLiteral("Error: 0%"));
    // A tick at step 0 starts a cycle just as the click does, with the count going up and C22
    // sent.
    tick();
    EXPECT_EQ(commands(), std::vector<std::string>{"C22"});
    EXPECT_EQ(cntLabel(), QStringLiteral("Count: 0/2"));
    ASSERT_TRUE(tickUntil(6));
    EXPECT_EQ(lines(before).last(), QStringLiteral("...Test ICC 2 : OK!"));

    click("ButtonStopICC");
    EXPECT_TRUE(idle());
    EXPECT_EQ(TestStep, 0);
}

// A cycle whose first command fails is still counted, so the label reads 1/1. TestStep is set to
// -300 and goes up by one with each tick. It reaches 0 after 300 ticks, and the tick after that
// starts the second cycle.
TEST_F(IccAutoTest, FailedEntryCountsAndWaitsThreeHundredTicks) {
    simControl("fault nak once cmd C22");
    const qsizetype before = FormFixture::memo().size();
    click("ButtonTestICC");
    EXPECT_EQ(cntLabel(), QStringLiteral("Count: 1/1"));
    EXPECT_EQ(errLabel(), QStringLiteral("Error: 100%"));
    EXPECT_EQ(lines(before),
              QStringList{QStringLiteral("+++Test ICC 1 : Error1(Send entry card command)!")});
    EXPECT_EQ(TestStep, -300);
    clearCommands();
    for (int i = 0; i < 300; ++i)
        tick();
    EXPECT_EQ(TestStep, 0);
    EXPECT_TRUE(commands().empty());
    tick();
    EXPECT_EQ(commands(), std::vector<std::string>{"C22"});
    EXPECT_EQ(cntLabel(), QStringLiteral("Count: 1/2"));
    EXPECT_EQ(errLabel(), QStringLiteral("Error: 50%"));
}

// When power on fails, the card is already in the reader, so the cycle goes on with power down and
// eject instead of stopping. Error3 is the exchange that failed, Error4 the one that completed
// with a negative answer.
TEST_F(IccAutoTest, FailedPowerOnStillPowersDownAndEjects) {
    struct Case {
        const char *setup; // simulator control that makes power on fail
        const char *line;
    };
    const Case cases[] = {
        {"fault nak once cmd C81", "+++Test ICC %1 : Error3(send power on command)!"},
        {"icc mute on", "+++Test ICC %1 : Error4(icc reset data)!"},
    };
    int cycle = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << (&c - std::data(cases)));
        // Stopping the test does not reset IccTestCount, so the second row runs as cycle 2 and its
        // log line carries that number.
        ++cycle;
        TestStep = 0;
        simControl(c.setup);
        clearCommands();
        const qsizetype before = FormFixture::memo().size();
        const int errorsBefore = IccErrorCount;
        click("ButtonTestICC");
        ASSERT_TRUE(tickUntil(3)) << c.setup;
        EXPECT_EQ(lines(before), QStringList{QString::fromLatin1(c.line).arg(cycle)});
        EXPECT_EQ(IccErrorCount, errorsBefore + 1);
        EXPECT_EQ(text("MemoRapdu"), QString());
        clearCommands();
        tick(); // power down
        EXPECT_EQ(commands(), std::vector<std::string>{"C80"});
        tick(); // the pause step sends nothing
        EXPECT_EQ(commands(), std::vector<std::string>{"C80"});
        tick(); // eject
        EXPECT_EQ(commands(), (std::vector<std::string>{"C80", "C30"}));
        EXPECT_EQ(TestStep, 6);
        click("ButtonStopICC");
        // Needed after the second row, whose setting lasts until it is switched off; the fault of
        // the first row is used up by one command.
        simControl("icc mute off");
    }
    EXPECT_EQ(cntLabel(), QStringLiteral("Count: 2/2"));
    EXPECT_EQ(errLabel(), QStringLiteral("Error: 100%"));
}

// A failed power on does not end the cycle, so the eject can fail in it too. Both are counted
// against the one cycle, 2 * 100 / 1 = 200. The failed eject leads to step 10, not to 6 as a good
// one does.
TEST_F(IccAutoTest, TwoErrorsInOneCycleTakeTheRateAboveOneHundred) {
    simControl("fault nak once cmd C81");
    simControl("fault nak once cmd C30");
    const qsizetype before = FormFixture::memo().size();
    click("ButtonTestICC");
    ASSERT_TRUE(tickUntil(10));
    EXPECT_EQ(lines(before),
              (QStringList{QStringLiteral("+++Test ICC 1 : Error3(send power on command)!"),
                           QStringLiteral("+++Test ICC 1 : Error6(send eject card command)!")}));
    EXPECT_EQ(cntLabel(), QStringLiteral("Count: 2/1"));
    EXPECT_EQ(errLabel(), QStringLiteral("Error: 200%"));
    // 97 idle ticks after an error that ends the cycle.
    for (int i = 0; i < 97; ++i)
        tick();
    EXPECT_EQ(TestStep, 0);
}

// Unlike a failed power on, a failed poll or power down jumps to step 10 and leaves out the
// remaining commands. After C10 no C81 follows, and after C80 no C30.
TEST_F(IccAutoTest, FailedPollOrPowerDownAbandonsTheCycle) {
    struct Case {
        const char *fault;
        int failingStep;
        const char *line;
        std::vector<std::string> after; // commands the failing tick and the rest of the cycle send
    };
    const std::vector<Case> cases = {
        {"fault nak once cmd C10", 1, "+++Test ICC %1 : Error2(Request card status)!", {"C10"}},
        {"fault nak once cmd C80", 3, "+++Test ICC %1 : Error5(send eject card command)!", {"C80"}},
    };
    int cycle = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << (&c - std::data(cases)));
        ++cycle;
        simControl("card at ic");
        TestStep = 0;
        click("ButtonTestICC");
        // The fault is set only once the cycle stands at the step before the command, so the polls
        // needed to get to step 3 are not disturbed. For step 1 no tick is made, as the click
        // already ends there.
        ASSERT_TRUE(tickUntil(c.failingStep));
        simControl(c.fault);
        clearCommands();
        const qsizetype before = FormFixture::memo().size();
        tick();
        EXPECT_EQ(TestStep, 10) << c.fault;
        EXPECT_EQ(lines(before), QStringList{QString::fromLatin1(c.line).arg(cycle)});
        for (int i = 0; i < 97; ++i)
            tick();
        EXPECT_EQ(TestStep, 0);
        // The 97 idle ticks are included here, so the failing command has to be the only one sent
        // since the fault was set.
        EXPECT_EQ(commands(), c.after) << c.fault;
        click("ButtonStopICC");
    }
    EXPECT_EQ(IccErrorCount, 2);
}

// A missing card is not an error: each tick sends one poll and TestStep stays at 1, with no limit
// reached in these ten ticks. The C22 of the click is cleared away before they are counted.
TEST_F(IccAutoTest, CardNeverInPlaceKeepsPolling) {
    simControl("card remove");
    click("ButtonTestICC");
    clearCommands();
    for (int i = 0; i < 10; ++i)
        tick();
    EXPECT_EQ(commands(), std::vector<std::string>(10, "C10"));
    EXPECT_EQ(TestStep, 1);
    EXPECT_EQ(IccErrorCount, 0);
    EXPECT_EQ(cntLabel(), QStringLiteral("Count: 0/1"));
}

// Stop in the middle of a cycle sends nothing, so the card is neither powered down nor ejected by
// it. TestStep goes back to 0 while the counts stay, and the next start is therefore cycle 2 and
// begins with C22.
TEST_F(IccAutoTest, StopAndRestartResumeTheCounts) {
    click("ButtonTestICC");
    ASSERT_TRUE(tickUntil(3)); // powered on, power down not yet sent
    clearCommands();
    click("ButtonStopICC");
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(idle());
    EXPECT_EQ(TestStep, 0);
    EXPECT_EQ(cntLabel(), QStringLiteral("Count: 0/1"));

    click("ButtonTestICC");
    EXPECT_EQ(commands(), std::vector<std::string>{"C22"});
    EXPECT_EQ(cntLabel(), QStringLiteral("Count: 0/2"));
    EXPECT_TRUE(running());
    click("ButtonStopICC");
}

// Clear sets the cycle count to 0 while a cycle is under way. The error that comes next is counted
// against no cycles, which gives 1/0 and the rate 0% that AutoTestErrorText returns for that case.
TEST_F(IccAutoTest, ClearDuringACycleBlanksTheLabelsAndTheRateStaysFinite) {
    click("ButtonTestICC");
    click("Button22"); // Clear on the SAM page stays usable while the test runs
    EXPECT_EQ(cntLabel(), QString());
    EXPECT_EQ(errLabel(), QString());
    simControl("fault nak once cmd C10");
    tick();
    EXPECT_EQ(cntLabel(), QStringLiteral("Count: 1/0"));
    EXPECT_EQ(errLabel(), QStringLiteral("Error: 0%"));
    click("ButtonStopICC");
}

// A failed power on holds its tick for AutoTestWaitMs. The cycle is first brought to step 2, so
// that the clock covers the power on tick alone and not the polls before it.
TEST_F(IccAutoTest, TheFailureWaitGoesThroughTheSeam) {
    AutoTestWaitMs = 50;
    simControl("icc mute on");
    click("ButtonTestICC");
    ASSERT_TRUE(tickUntil(2));
    QElapsedTimer clock;
    clock.start();
    tick();
    EXPECT_GE(clock.elapsed(), 50);
    EXPECT_EQ(TestStep, 3);
    click("ButtonStopICC");
}

} // namespace
