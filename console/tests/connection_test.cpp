// Start-up, Connect and DisConnect, the command exchange and its log lines, Clear Message and
// the Debug page, driven through the real window against the simulated reader.
#include "console/tests/formfixture.h"

#include "link/link.h"

#include <QComboBox>
#include <QRegularExpression>
#include <cstdio>
#include <unistd.h>

namespace {

// The connection state as the five controls show it.
struct Controls {
    // Each flag is true when its control is enabled.
    bool pages, com, baud, connect, disconnect;
    bool operator==(const Controls &) const = default;
};
constexpr Controls kConnected{true, false, false, false, true};
constexpr Controls kDisconnected{false, true, true, true, false};
// After a failed automatic attempt the pages are enabled as well.
constexpr Controls kStartedUnconnected{true, true, true, true, false};

// Lets a failed comparison print the states by name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const Controls &c) {
    return os << "{pages " << c.pages << ", com " << c.com << ", baud " << c.baud << ", connect "
              << c.connect << ", disconnect " << c.disconnect << "}";
}

class ConnectionTest : public FormFixture {
  protected:
    Controls controls() {
        TForm1 &f = form();
        return {f.PageControl_Func->isEnabled(), f.ComboBox_COM->isEnabled(),
                f.ComboBox_BAUD->isEnabled(), f.ButtonConnect->isEnabled(),
                f.ButtonDisConnect->isEnabled()};
    }
    // The four lines of a successful exchange: empty, result, command, reply.
    void expectOkEntry(const QStringList &lines, int number, const QString &label,
                       const QString &command) {
        // A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_EQ(lines.size(), 4) << lines.join('|').toStdString();
        EXPECT_EQ(lines[0], "");
        // The label is escaped because its dots would otherwise match any character. The captured
        // number is the reported reply length, checked against the reply line at the end.
        const QRegularExpression result(QStringLiteral("^%1: %2 \\(OK, ReturnLen =   (\\d+)\\)$")
                                            .arg(number)
                                            .arg(QRegularExpression::escape(label)));
        const auto match = result.match(lines[1]);
        ASSERT_TRUE(match.hasMatch()) << lines[1].toStdString();
        EXPECT_EQ(lines[2], "    Host ==>  : " + command);
        // The prefix is 16 characters long, the number taken off below to get the length of the
        // reply text alone.
        EXPECT_TRUE(lines[3].startsWith("    Host <==  : ")) << lines[3].toStdString();
        // The reply line holds at most ReturnLen characters (it ends at a NUL).
        EXPECT_LE(lines[3].size() - 16, match.captured(1).toInt());
    }
};

TEST_F(ConnectionTest, StartUpConnectsAndSendsTheInitCommand) {
    makeForm();
    const QStringList lines = memo();
    // One line for opening the port plus the four lines of the init exchange.
    ASSERT_EQ(lines.size(), 5) << lines.join('|').toStdString();
    EXPECT_EQ(lines[0], "0: Set " + port() + " 9600bps -( OK )");
    expectOkEntry(lines.mid(1), 1, "Init Device... ", "C0032403000000");
    EXPECT_TRUE(lines[2].startsWith("1: Init Device...  (OK")); // two spaces: the label's own
    EXPECT_TRUE(lines[4].startsWith("    Host <==  : P"));
    EXPECT_EQ(controls(), kConnected);
    // Numbers 0 and 1 are used up, so the next result line gets 2.
    EXPECT_EQ(MessageNo, 2);
    EXPECT_EQ(commands(), std::vector<std::string>{"C0032403000000"});
    EXPECT_TRUE(errorBoxes.isEmpty());
}

TEST_F(ConnectionTest, FailedInitLeavesTheWindowDisconnectedWithPagesEnabled) {
    // Has to be set before the form is made, because the init command goes out during start-up.
    // "once" limits the fault to that command, so the later Connect succeeds.
    simControl("fault noack once");
    makeForm();
    EXPECT_EQ(memo(), QStringList({"0: Set " + port() + " 9600bps -( OK )", "",
                                   "1: Init Device...  (Error  -2)"}));
    EXPECT_EQ(controls(), kStartedUnconnected);

    // The port stayed open: Connect closes it, opens it again and now succeeds.
    click("ButtonConnect");
    // The failed start left three lines, so the new ones begin at index 3. The numbering runs on:
    // 2 for the port, 3 for the init command.
    EXPECT_EQ(memoFrom(3)[0], "2: Set " + port() + " 9600bps -( OK )");
    expectOkEntry(memoFrom(4), 3, "Init Device... ", "C0032403000000");
    EXPECT_EQ(controls(), kConnected);
}

TEST_F(ConnectionTest, PortsThatCannotBeOpenedGiveTheErrorLineOnly) {
    struct Case {
        QString port;
        QString line;
    };
    const QString longName = "/tmp/" + QString(5000, QLatin1Char('n')); // beyond PATH_MAX
    const Case cases[] = {
        {"/dev/qm-no-such-port", "0: Set /dev/qm-no-such-port 9600bps -( ERROR )"},
        {"COM70", "0: Set COM70 9600bps -( ERROR )"}, // /dev/ttyS69: used as typed
        {"", "0: Set  9600bps -( ERROR )"},           // two spaces after Set
        {longName, "0: Set " + longName + " 9600bps -( ERROR )"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << (&c - std::data(cases)));
        // Each row expects its line to be numbered 0, so the global counter must start afresh.
        ResetConsoleGlobals();
        makeForm({c.port.isEmpty() ? QStringLiteral("placeholder") : c.port, "9600"});
        if (c.port.isEmpty()) { // the start value cannot be empty: type it and connect again
            // Removes the line logged for the placeholder port and takes its number back, so this
            // row is checked like the others.
            form().Memo1->clear();
            MessageNo = 0;
            setComboText("ComboBox_COM", QString());
            click("ButtonConnect");
        }
        EXPECT_EQ(memo(), QStringList{c.line}) << c.port.left(40).toStdString();
        EXPECT_EQ(MessageNo, 1);
        EXPECT_EQ(controls(), kStartedUnconnected);
    }
    // Without an open port no init command may reach the simulated reader, in any of the rows.
    EXPECT_TRUE(commands().empty());
}

TEST_F(ConnectionTest, LongPortNamesThatFitThePathLimitAreUsed) {
    // Far beyond the 27 characters of a 32-byte path buffer, well within the platform's limit.
    char dir[] = "/tmp/qm-console-XXXXXX";
    // mkdtemp() fills in the X characters in place, so dir has to be a writable array.
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The directory has 22 characters, so the whole path comes to 22 + 1 + 100 = 123.
    const std::string link = std::string(dir) + "/" + std::string(100, 'p');
    ASSERT_EQ(symlink(simPath().c_str(), link.c_str()), 0);
    makeForm({QString::fromStdString(link), "9600"});
    // The port is open by now and no longer needs its name, so the link and its directory can go
    // before the checks.
    unlink(link.c_str());
    rmdir(dir);
    EXPECT_EQ(memo().value(0), "0: Set " + QString::fromStdString(link) + " 9600bps -( OK )");
    EXPECT_EQ(controls(), kConnected);
}

TEST_F(ConnectionTest, TypedBaudRatesAreUsedAndShownAsTyped) {
    makeForm({port(), "01200"}); // not an item; StrToInt gives 1200
    // The log repeats the text with its leading zero, not the converted number.
    EXPECT_EQ(memo().value(0), "0: Set " + port() + " 01200bps -( OK )");
    EXPECT_EQ(controls(), kConnected);
}

TEST_F(ConnectionTest, NonIntegerBaudTextShowsTheErrorBoxAndClosesThePort) {
    makeForm();
    click("ButtonDisConnect");
    const qsizetype before = memo().size();
    setComboText("ComboBox_BAUD", "fast");
    click("ButtonConnect");
    EXPECT_EQ(errorBoxes, QStringList{"'fast' is not a valid integer value"});
    // The failed conversion is reported in the error box alone: no line is added and no number is
    // used.
    EXPECT_EQ(memo().size(), before);
    EXPECT_EQ(MessageNo, 2);
    EXPECT_EQ(controls(), kDisconnected);

    // The port was closed before the conversion: a command now finds no port.
    char reply[256];
    EXPECT_EQ(form().Exchange("C11", 3, "Get Status", reply, sizeof reply), LINK_ERR_WRITE);
    // The failed command takes number 2, the one the refused Connect left unused.
    EXPECT_EQ(memoFrom(before), QStringList({"", "2: Get Status (Error  -3)"}));
}

TEST_F(ConnectionTest, DisConnectTwiceLogsNothing) {
    makeForm();
    const QStringList before = memo();
    click("ButtonDisConnect");
    EXPECT_EQ(controls(), kDisconnected);
    form().ButtonDisConnectClick(); // the button is disabled now; the handler itself again
    EXPECT_EQ(controls(), kDisconnected);
    EXPECT_EQ(memo(), before);
    // Disconnecting uses no number, so the Connect below logs its port line as 2.
    EXPECT_EQ(MessageNo, 2);

    click("ButtonConnect");
    EXPECT_EQ(controls(), kConnected);
    EXPECT_EQ(memoFrom(before.size()).value(0), "2: Set " + port() + " 9600bps -( OK )");
}

TEST_F(ConnectionTest, ClearMessageEmptiesTheLogAndSkipsANumber) {
    makeForm(); // result lines 0 and 1
    click("Button3");
    EXPECT_TRUE(memo().isEmpty());
    // The next number was 2 after start-up; clearing moves it on to 3, which the next command then
    // shows.
    EXPECT_EQ(MessageNo, 3);
    setComboText("ComboBoxDebug", "10");
    click("ButtonDebug");
    expectOkEntry(memo(), 3, "Send Test Command & Recv Echo", "C10");
}

TEST_F(ConnectionTest, DebugSendsCAndTheTypedText) {
    makeForm();
    struct Case {
        QString typed;
        std::string command;
    };
    const Case cases[] = {
        {"10", "C10"},
        {"", "C"},
        {"0032403000000", "C0032403000000"},
        {QString(254, QLatin1Char('1')), "C" + std::string(254, '1')},
    };
    // Start-up used 0 and 1; each row then sends one command and takes one number.
    int number = 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << (&c - std::data(cases)));
        // Start-up and earlier rows have sent commands too, and the check below expects this row's
        // command alone.
        clearCommands();
        const qsizetype before = memo().size();
        setComboText("ComboBoxDebug", c.typed);
        click("ButtonDebug");
        EXPECT_EQ(commands(), std::vector<std::string>{c.command});
        expectOkEntry(memoFrom(before), number++, "Send Test Command & Recv Echo",
                      QString::fromStdString(c.command));
    }
}

TEST_F(ConnectionTest, DebugRefusesTextsTheCommandBufferCannotHold) {
    makeForm();
    clearCommands();
    // One character more than the longest text in the test above: with the leading C it makes 256
    // instead of 255.
    setComboText("ComboBoxDebug", QString(255, QLatin1Char('1')));
    click("ButtonDebug");
    // The five start-up lines come first, so the refusal starts at index 5 and takes two lines.
    EXPECT_EQ(memoFrom(5), QStringList({"", "2: Send Test Command & Recv Echo (Error  -7)"}));

    // A text with a character outside ASCII is refused in another way: two Host lines and no
    // result line.
    setComboText("ComboBoxDebug", QStringLiteral("10【"));
    click("ButtonDebug");
    EXPECT_EQ(memoFrom(7),
              QStringList({"    Host ==>  : Data Error", "    Host <==  : Input Error!"}));
    // Only the overlong text used a number, moving it from 2 to 3; the second refusal used none.
    EXPECT_EQ(MessageNo, 3);
    // Both texts were turned down before anything was sent to the reader.
    EXPECT_TRUE(commands().empty());
}

TEST_F(ConnectionTest, ReaderFaultsShowInTheResultLine) {
    makeForm();
    setComboText("ComboBoxDebug", "10");

    // Each fault applies to one command only. The start index of each check grows by what came
    // before: 5 start-up lines, then 2 for each error and 4 for each full exchange, giving 5, 7,
    // 9, 13 and 15.
    simControl("fault badbcc once");
    click("ButtonDebug");
    EXPECT_EQ(memoFrom(5), QStringList({"", "2: Send Test Command & Recv Echo (Error  -5)"}));

    simControl("fault noack once");
    click("ButtonDebug");
    EXPECT_EQ(memoFrom(7), QStringList({"", "3: Send Test Command & Recv Echo (Error  -2)"}));

    // A negative reply is a well-formed reply: OK line and Host lines.
    simControl("fault refuse once");
    click("ButtonDebug");
    expectOkEntry(memoFrom(9), 4, "Send Test Command & Recv Echo", "C10");
    // Index 12 is the last of the four lines that began at 9, the reply.
    EXPECT_TRUE(memo().value(12).startsWith("    Host <==  : N")) << memo().value(12).toStdString();

    // Too long for the reply buffer: an error, and the line is clean for the next command.
    simControl("fault long 2000 once");
    click("ButtonDebug");
    EXPECT_EQ(memoFrom(13), QStringList({"", "5: Send Test Command & Recv Echo (Error  -6)"}));
    // No fault is set for this command, so it shows that nothing of the long reply was left over
    // to spoil the next one.
    click("ButtonDebug");
    expectOkEntry(memoFrom(15), 6, "Send Test Command & Recv Echo", "C10");
    EXPECT_TRUE(errorBoxes.isEmpty());
}

TEST_F(ConnectionTest, LogLinesHaveTheirExactShape) {
    makeForm({"/dev/qm-no-such-port", "9600"});
    // Drops the line of the failed start and picks a number of its own, so the expected list
    // depends on the calls below alone.
    form().Memo1->clear();
    MessageNo = 7;
    form().LogResult("Eject to Front", 12);
    form().LogResult("Eject to Front", -2);
    // Zero counts as success: only negative results give the Error form. The label's trailing
    // space also shows up as a second space before the bracket.
    form().LogResult("RF Card Request ", 0);
    // The reply holds a byte above ASCII, expected as the character U+00E1, and a NUL, after which
    // nothing may be shown.
    form().LogExchange("C30", "P3000\xE1tail\0hidden");
    EXPECT_EQ(memo(),
              QStringList({"", "7: Eject to Front (OK, ReturnLen =   12)", "",
                           "8: Eject to Front (Error  -2)", "",
                           "9: RF Card Request  (OK, ReturnLen =   0)", "    Host ==>  : C30",
                           QString::fromUtf8("    Host <==  : P3000\u00E1tail")}));
    // Three results took 7, 8 and 9; the Host lines carry no number.
    EXPECT_EQ(MessageNo, 10);
}

} // namespace
