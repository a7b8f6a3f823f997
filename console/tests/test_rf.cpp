// The RF Card page against the simulated reader: the selection and power actions, the key and
// block operations, the default key from the user's settings, and the RF auto test.
#include "console/tests/formfixture.h"
#include "console/tests/testprint.h"
#include "console/vcl.h"
#include "sim/cards/mifare_classic.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Clicks the RF controls or ticks the test timer by hand, then compares three records: the
// commands the simulated reader received, the lines the window added to its log, and shared
// globals such as MessageNo, TestStep and RfCardSerial. RfPageTest keeps a mark in the log so that
// a check sees just the lines since the previous one; RfAutoTest builds on it to walk the auto
// test step by step. A test builds the window first, through ready() or makeForm(), and a
// successful block read also needs selectCard() and then authenticate(). Simulator faults are set
// before the click or tick that is to meet them.
const QString kBlock4 = QStringLiteral("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
// A refused key, block or data text writes exactly these two lines: no empty line, no numbered
// result line and no use of MessageNo. Tests therefore compare whole lists with it, and three
// refusals in a row give it three times.
const QStringList kInputError = {QStringLiteral("    Host ==>  : Data Error"),
                                 QStringLiteral("    Host <==  : Input Error!")};

class RfPageTest : public FormFixture {
  protected:
    // The window, connected, with the log and the command list of the start-up left behind.
    TForm1 &ready() {
        makeForm();
        clearCommands();
        logStart_ = memo().size();
        return form();
    }
    // The log lines since ready() or the last call.
    QStringList newLines() {
        // Taking the lines also moves the mark, so a second call straight after returns nothing.
        // Tests call it and drop the result to skip lines they do not want in the next comparison.
        const QStringList lines = memoFrom(logStart_);
        logStart_ = memo().size();
        return lines;
    }
    // The card drawn in, the field on and the card selected, as an operator would do it.
    void selectCard() {
        // The order matters: the card has to be in and the field on before the request, and the
        // select sends the serial number that the anticollision stored just before it.
        for (const char *button :
             {"ButtonRfEntry", "RfPowerOnBtn", "RfRequestBtn", "RfAnticallBtn", "RfSelectBtn"})
            click(button);
        // The length is given because the serial number is handled as eight plain characters. A
        // failed ASSERT here leaves only this helper, not the test that called it.
        ASSERT_EQ(std::string(RfCardSerial, 8), "1A2B3C4D");
        ASSERT_TRUE(memo().last().startsWith(kHostIn + "PQ3"));
        newLines();
        clearCommands();
    }
    // Needs selectCard() first, and relies on the key and block boxes still holding their start
    // values: the loaded key must be the card's key A for the reader to answer "PQ7".
    void authenticate() {
        click("RfLoadKeyBtn");
        click("RfAuthBtn");
        ASSERT_TRUE(memo().last().startsWith(kHostIn + "PQ7")) << memo().last().toStdString();
        newLines();
        clearCommands();
    }
    // The result line's pattern for a label.
    static QRegularExpression resultLine(int number, const QString &label, bool ok = true) {
        // Anchored at both ends, so the spacing is checked too, including the three spaces before
        // the length. The length itself may be any number, which lets one pattern serve replies of
        // different sizes; the label is escaped so that it matches literally.
        return QRegularExpression(QStringLiteral("^%1: %2 \\(%3\\)$")
                                      .arg(number)
                                      .arg(QRegularExpression::escape(label))
                                      .arg(ok ? QStringLiteral("OK, ReturnLen =   \\d+")
                                              : QStringLiteral("Error  -\\d")));
    }

    qsizetype logStart_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Selection and power

TEST_F(RfPageTest, EachSelectionAndPowerActionSendsItsTextWithItsLabel) {
    ready();
    const struct {
        const char *button;
        std::string command;
        const char *label;
    } cases[] = {
        {"ButtonRfEntry", "C22", "RF card Entry"},
        {"RfPowerOnBtn", "C881", "RF card power on"},
        {"RfRequestBtn", "CQ152", "RF Card Request "},
        {"RfRequestIdBtn", "CQ?", "RF Card Request Idle"},
        {"RfAnticallBtn", "CQ293", "RF Card Anticall"},
        {"RfHaltBtn", "CQ4", "RF Card Halt"},
        {"RfLoadKeyEEBtn", "CQ6", "RF Card Load Key to EE"},
        {"RfPowerOffBtn", "C880", "RF card power off"},
    };
    for (const auto &c : cases) {
        // c is a reference into the array, so its address minus the array's start is the row
        // index. With a copy in the loop this subtraction would be meaningless.
        SCOPED_TRACE(testing::Message() << "row " << (&c - std::data(cases)));
        // Read before the click, because the result line carries the value MessageNo has at that
        // moment and the action then raises it by one.
        const int number = MessageNo;
        clearCommands();
        click(c.button);
        EXPECT_EQ(commands(), std::vector<std::string>{c.command}) << c.button;
        const QStringList lines = newLines();
        ASSERT_EQ(lines.size(), 4) << c.button;
        EXPECT_EQ(lines[0], "");
        EXPECT_TRUE(resultLine(number, c.label).match(lines[1]).hasMatch())
            << lines[1].toStdString();
        EXPECT_EQ(lines[2], kHostOut + QString::fromStdString(c.command));
        // Just the start of the line is checked, so this table tests what is sent and how it is
        // logged, not whether the card accepted it.
        EXPECT_TRUE(lines[3].startsWith(kHostIn)) << lines[3].toStdString();
        EXPECT_EQ(MessageNo, number + 1);
    }
    // The label ends in a space: two before the parenthesis.
    EXPECT_TRUE(memo().filter(QStringLiteral("RF Card Request  (OK")).size() == 1);
}

// With RfCardSerial still zeroed, the commands carry eight real NUL bytes: "CQ393" goes out as 5 +
// 8 = 13 bytes. The log shows the text only up to the first NUL, hence the bare "CQ393" and
// "CQ76004". Each action writes four lines, so the sent lines are at indexes 2 and 6.
TEST_F(RfPageTest, SelectAndAuthenticationBeforeAnyAnticollCarryEightNulBytes) {
    ready();
    click("RfSelectBtn");
    click("RfAuthBtn");
    EXPECT_EQ(commands(), (std::vector<std::string>{"CQ393"s + std::string(8, '\0'),
                                                    "CQ76004"s + std::string(8, '\0')}));
    const QStringList lines = newLines();
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines[2], kHostOut + "CQ393");
    EXPECT_EQ(lines[6], kHostOut + "CQ76004");
}

TEST_F(RfPageTest, AnticollStoresTheSerialThatSelectSends) {
    ready();
    selectCard();
    click("RfSelectBtn");
    EXPECT_EQ(commands(), std::vector<std::string>{"CQ3931A2B3C4D"});
    EXPECT_EQ(newLines()[2], kHostOut + "CQ3931A2B3C4D");

    // A failed exchange keeps the serial number.
    std::memcpy(RfCardSerial, "CAFE0001", 8);
    // A NAK makes the exchange itself fail with -4, so there is no reply to copy from. The
    // expected log has no host lines, and MessageNo - 1 is the number this click used, since the
    // counter has already moved on.
    simControl("fault nak once cmd CQ293");
    click("RfAnticallBtn");
    EXPECT_EQ(newLines(),
              QStringList({"", QString::number(MessageNo - 1) + ": RF Card Anticall (Error  -4)"}));
    EXPECT_EQ(std::string(RfCardSerial, 8), "CAFE0001");

    // A negative reply replaces it with the characters it has from position 5 on ...
    simControl("fault refuse 72 once cmd CQ293");
    // Combines with the refusal set just before: that gives the reply its start "NQ272", and this
    // one stretches it to 13 characters. Positions 5 to 12, counted from 0, are then eight zeros,
    // enough to overwrite the whole serial number.
    simControl("fault long 13 once cmd CQ293");
    click("RfAnticallBtn");
    EXPECT_EQ(newLines().last(), kHostIn + "NQ27200000000");
    EXPECT_EQ(std::string(RfCardSerial, 8), "00000000");
    // ... and a short one only those, keeping the rest.
    std::memcpy(RfCardSerial, "CAFE0001", 8);
    simControl("fault refuse 72 once cmd CQ293");
    // "NQ272000" has eight characters, so only positions 5 to 7 are copied: three zeros replace
    // "CAF", and "E0001" stays from the old value.
    simControl("fault long 8 once cmd CQ293");
    click("RfAnticallBtn");
    EXPECT_EQ(newLines().last(), kHostIn + "NQ272000");
    EXPECT_EQ(std::string(RfCardSerial, 8), "000E0001");
    // Without a length fault the refusal has nothing from position 5 on, so the mixed value from
    // the previous case must survive unchanged.
    simControl("fault refuse 72 once cmd CQ293");
    click("RfAnticallBtn");
    EXPECT_EQ(std::string(RfCardSerial, 8), "000E0001");
}

// ---------------------------------------------------------------------------------------------
// Key and block operations

TEST_F(RfPageTest, KeyTextVariantsSendTheSameUpperCaseKeyAndTheLogMasksIt) {
    // Separators may be spaces, commas or missing, lower case is raised, and bytes after the sixth
    // are ignored. Five bytes, an empty text or a character that is not a hex digit is refused
    // before anything is sent.
    ready();
    const struct {
        const char *text;
        bool sent;
    } cases[] = {
        {"7A 3C 95 E1 D0 4B", true},
        {"7A,3C,95,E1,D0,4B", true},
        {"7A3C95E1D04B", true},
        {"7a 3c 95 e1 d0 4b", true},
        {"7A 3C 95 E1 D0 4B 99", true},
        {"7A 3C 95 E1 D0", false},
        {"", false},
        {"7A 3C 95 G1 D0 4B", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << (&c - std::data(cases)));
        setComboText("LoadKeyHexComb", QString::fromLatin1(c.text));
        const int number = MessageNo;
        clearCommands();
        click("RfLoadKeyBtn");
        const QStringList lines = newLines();
        if (!c.sent) {
            EXPECT_EQ(lines, kInputError) << c.text;
            EXPECT_TRUE(commands().empty()) << c.text;
            EXPECT_EQ(MessageNo, number) << c.text;
            continue;
        }
        EXPECT_EQ(commands(), std::vector<std::string>{"CQ57A3C95E1D04B"}) << c.text;
        ASSERT_EQ(lines.size(), 4) << c.text;
        EXPECT_TRUE(resultLine(number, "RF Card Load Key").match(lines[1]).hasMatch());
        // The twelve stars stand for the twelve key digits, while the command checked above
        // carries the real ones. Masking therefore applies to the log and not to what goes out.
        EXPECT_EQ(lines[2], kHostOut + "CQ5************");
        EXPECT_EQ(lines[3], kHostIn + "PQ500");
    }
    // The key's digits appear nowhere in the log.
    EXPECT_FALSE(memo().join('\n').contains("7A3C95E1D04B"));
    // Checked separately because one row types the key in lower case, and the search is
    // case-sensitive.
    EXPECT_FALSE(memo().join('\n').contains("7a3c95e1d04b"));
}

// The load key action writes its host lines only after a successful exchange. The read action
// differs: after the same fault it still writes both, the second one empty.
TEST_F(RfPageTest, LoadKeyThatFailsWritesNoHostLines) {
    ready();
    simControl("fault nak once cmd CQ5");
    click("RfLoadKeyBtn");
    EXPECT_EQ(newLines(),
              QStringList({"", QString::number(MessageNo - 1) + ": RF Card Load Key (Error  -4)"}));
}

TEST_F(RfPageTest, BlockNumberFieldOfAuthenticationReadAndWrite) {
    ready();
    // Sets the serial number directly, so the authentication command has a known tail without a
    // card being drawn in or selected.
    std::memcpy(RfCardSerial, "1A2B3C4D", 8);
    const std::string digits = "000102030405060708090A0B0C0D0E0F";
    const struct {
        const char *block;
        // A block from 0 to 99 becomes two decimal digits, so "4" gives "04" and " 12" gives "12".
        // The largest 32-bit integer still converts, so it is refused for its range with the log
        // report and not with an error box; that is why errorBoxes must be empty at the end.
        const char *field; // null: refused with the input error report
    } cases[] = {
        {"4", "04"},      {"7", "07"},     {"63", "63"},
        {"0", "00"},      {"99", "99"},    {" 12", "12"},
        {"100", nullptr}, {"-1", nullptr}, {"2147483647", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << (&c - std::data(cases)));
        setComboText("BlockComboBox", QString::fromLatin1(c.block));
        clearCommands();
        const int number = MessageNo;
        form().DataEdit->setText(kBlock4);
        click("RfAuthBtn");
        click("RfReadBtn");
        // Needed in the accepted rows too: no card is selected, so the read gets a negative reply
        // that empties the field. Without the refill the write would be refused for missing data,
        // and the test could not tell that from a refused block number.
        form().DataEdit->setText(kBlock4); // the refused read emptied it
        click("RfWriteBtn");
        if (!c.field) {
            EXPECT_EQ(newLines(), kInputError + kInputError + kInputError) << c.block;
            EXPECT_TRUE(commands().empty()) << c.block;
            EXPECT_EQ(MessageNo, number);
            continue;
        }
        // Drops this row's lines so that a later refused row is compared with its own six lines
        // alone.
        newLines();
        const std::string f = c.field;
        EXPECT_EQ(commands(), (std::vector<std::string>{"CQ760" + f + "1A2B3C4D", "CQ8" + f + "01",
                                                        "CQ9" + f + "01" + digits + '\0'}))
            << c.block;
    }
    EXPECT_TRUE(errorBoxes.isEmpty());
}

// Text that does not convert takes another path than a number out of range: an error box for each
// click, nothing in the log, and no message number used.
TEST_F(RfPageTest, BlockTextThatIsNoIntegerShowsTheConversionErrorAndSendsNothing) {
    ready();
    setComboText("BlockComboBox", QStringLiteral("4x"));
    const int number = MessageNo;
    click("RfAuthBtn");
    click("RfReadBtn");
    click("RfWriteBtn");
    EXPECT_EQ(errorBoxes, QStringList(3, QStringLiteral("'4x' is not a valid integer value")));
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(newLines().isEmpty());
    EXPECT_EQ(MessageNo, number);
}

TEST_F(RfPageTest, ReadOfTheDefaultCardsBlockFourShowsItsSixteenPairs) {
    ready();
    selectCard();
    authenticate();
    // A text that no reply could produce shows that the field was really rewritten by the read.
    form().DataEdit->setText(QStringLiteral("x"));
    const int number = MessageNo;
    click("RfReadBtn");
    EXPECT_EQ(commands(), std::vector<std::string>{"CQ80401"});
    EXPECT_EQ(form().DataEdit->text(), kBlock4);
    const QStringList lines = newLines();
    ASSERT_EQ(lines.size(), 4);
    // The 37 is the five characters "PQ800" plus 32 hex digits for sixteen bytes.
    EXPECT_EQ(lines[1], QString::number(number) + ": RF Card Read (OK, ReturnLen =   37)");
    EXPECT_EQ(lines[2], kHostOut + "CQ80401");
    EXPECT_EQ(lines[3], kHostIn + "PQ800000102030405060708090A0B0C0D0E0F");
}

// When the exchange fails there is no reply, so the data field is left alone and the received line
// is logged empty. A negative reply is treated differently: it counts as a reply and replaces the
// field's text.
TEST_F(RfPageTest, ReadThatFailsStillWritesTheHostLinesAndKeepsTheData) {
    ready();
    form().DataEdit->setText(QStringLiteral("keep"));
    simControl("fault nak once cmd CQ8");
    const int number = MessageNo;
    click("RfReadBtn");
    EXPECT_EQ(newLines(), QStringList({"", QString::number(number) + ": RF Card Read (Error  -4)",
                                       kHostOut + "CQ80401", kHostIn}));
    EXPECT_EQ(form().DataEdit->text(), "keep");
}

TEST_F(RfPageTest, ReadAnsweredNegativelyShowsWhatTheReplyHasFromPositionFive) {
    ready();
    form().DataEdit->setText(QStringLiteral("keep"));
    // No card in the field: "NQ871", nothing from position 5 on.
    click("RfReadBtn");
    EXPECT_EQ(newLines().last(), kHostIn + "NQ871");
    EXPECT_EQ(form().DataEdit->text(), "");
    // Eight characters from position 5 on: four pairs and the space the end of the reply leaves.
    simControl("fault refuse 75 once cmd CQ8");
    simControl("fault long 13 once cmd CQ8");
    click("RfReadBtn");
    EXPECT_EQ(form().DataEdit->text(), "00 00 00 00 ");
}

TEST_F(RfPageTest, WriteSendsFortyBytesAndReadsBackWhatItWrote) {
    ready();
    selectCard();
    authenticate();
    const QString written = QStringLiteral("de ad be ef 01 23 45 67 89 ab cd ef 10 32 54 76");
    form().DataEdit->setText(written);
    const int number = MessageNo;
    click("RfWriteBtn");
    // The length is 3 for "CQ9", 2 for the block, 2 for "01", 32 data digits and a closing NUL,
    // together 40. The NUL is part of what is sent, so it is added as a character; the log line
    // ends before it.
    const std::string command = "CQ90401DEADBEEF0123456789ABCDEF10325476"s + '\0';
    ASSERT_EQ(commands(), std::vector<std::string>{command});
    EXPECT_EQ(command.size(), 40u);
    EXPECT_EQ(
        newLines(),
        QStringList({"", QString::number(number) + ": RF Card WRITE (OK, ReturnLen =   5)",
                     kHostOut + "CQ90401DEADBEEF0123456789ABCDEF10325476", kHostIn + "PQ900"}));

    form().DataEdit->setText(QString());
    click("RfReadBtn");
    // The field was typed in lower case, so getting upper case back shows that the text came from
    // the card's bytes and not from what was typed.
    EXPECT_EQ(form().DataEdit->text(), written.toUpper());

    // Fewer than sixteen bytes: the input error report, nothing sent.
    clearCommands();
    form().DataEdit->setText(QStringLiteral("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E"));
    click("RfWriteBtn");
    // The first four lines belong to the read just before; the refused write follows them with its
    // two.
    EXPECT_EQ(newLines().mid(4), kInputError);
    EXPECT_TRUE(commands().empty());
}

// ---------------------------------------------------------------------------------------------
// The default key from the user's settings

TEST_F(RfPageTest, DefaultKeyComesFromTheSettingsWithTheBuiltInDefault) {
    makeForm();
    EXPECT_EQ(form().LoadKeyHexComb->currentText(), "7A 3C 95 E1 D0 4B");
    // It is the simulated card's key A, so the RF auto test passes as shipped.
    QStringList keyA;
    // Width 2 with a zero fill keeps a leading zero, so 5 would become "05". Upper case then
    // matches the built-in text exactly.
    for (uint8_t byte : qsim::cards::MifareClassic::Default().keyA)
        keyA << QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
    EXPECT_EQ(form().LoadKeyHexComb->currentText(), keyA.join(QLatin1Char(' ')));
    // Guards the user's real settings: the writes further down must land in the fixture's own
    // directory.
    EXPECT_TRUE(QSettings(QStringLiteral("Quilmark"), QStringLiteral("console"))
                    .fileName()
                    .startsWith(settingsDir()));

    const struct {
        // A list is shown joined with commas, which the key parser accepts as separators. The
        // 300-character text is not taken over, and the box falls back to the built-in key.
        QVariant stored;
        QString shown;
    } cases[] = {
        {QStringLiteral("FF FF FF FF FF FF"), QStringLiteral("FF FF FF FF FF FF")},
        {QStringList({"A0", "A1", "A2", "A3", "A4", "A5"}), QStringLiteral("A0,A1,A2,A3,A4,A5")},
        {QString(300, QLatin1Char('A')), QStringLiteral("7A 3C 95 E1 D0 4B")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << (&c - std::data(cases)));
        {
            // The inner block ends this object's life before the window is built, because
            // QSettings writes out pending changes at the latest when it is destroyed.
            QSettings settings(QStringLiteral("Quilmark"), QStringLiteral("console"));
            settings.setValue(QStringLiteral("mifare/defaultKey"), c.stored);
        }
        makeForm();
        EXPECT_EQ(form().LoadKeyHexComb->currentText(), c.shown);
    }

    // A key written by hand with commas reads back as a list; it still works as a key.
    QFile file(QSettings(QStringLiteral("Quilmark"), QStringLiteral("console")).fileName());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[mifare]\ndefaultKey=a0,a1,a2,a3,a4,a5\n");
    file.close();
    // The window takes the default key while it is being built, so each stored value needs a new
    // one. The box keeps the lower case as written; only the command raises it.
    makeForm();
    EXPECT_EQ(form().LoadKeyHexComb->currentText(), "a0,a1,a2,a3,a4,a5");
    clearCommands();
    click("RfLoadKeyBtn");
    EXPECT_EQ(commands(), std::vector<std::string>{"CQ5A0A1A2A3A4A5"});
}

// ---------------------------------------------------------------------------------------------
// The RF auto test

class RfAutoTest : public RfPageTest {
  protected:
    void tick() {
        // Calls the handler directly, so tests advance by ticks and not by waiting for the timer.
        // A conversion error raised in a step then arrives in errorBoxes, where the halt test
        // looks for it.
        RunHandler([this] { form().TimerTestRFTimer(); });
    }
    // Ticks until TestStep reaches step, at most limit ticks; false if it never does.
    bool tickUntil(int step, int limit = 200) {
        // The step is compared before the tick, so on success that step is still to be run: after
        // tickUntil(7) the next tick sends the authentication. A stopped timer ends the loop
        // early, which keeps a halted test from using up the limit.
        for (int i = 0; i < limit && form().TimerTestRF->isActive(); ++i) {
            if (TestStep == step)
                return true;
            tick();
        }
        return TestStep == step;
    }
    bool running() {
        // A halted test is not running by this measure: its timer is stopped although the start
        // button stays disabled until Stop.
        return form().TimerTestRF->isActive() && !form().ButtonTestRF->isEnabled() &&
               !form().GroupBoxAPDU->isEnabled() && !form().GroupBoxComm->isEnabled();
    }
    QString countLabel() { return form().LabelRFCnt->text(); }
    QString errorLabel() { return form().LabelRFErr->text(); }
    static QString okLine(const char *name, int cycle) {
        return QString::fromUtf8(name) + QStringLiteral("No.%1 : OK!").arg(cycle);
    }
    static QString error4Line(const char *name, int cycle) {
        return QString::fromUtf8(name) +
               QStringLiteral("No.%1 : Error4(RF reset data)!").arg(cycle);
    }
};

// The order is that of the chain, as the expected log is built by walking this array. Dashes pad
// the names so that "No." starts in the same column in each OK line.
const char *const kOkNames[] = {
    "...Test RF 【POWER ON】-------", "...Test RF 【Request】--------",
    "...Test RF 【Anticall】-------", "...Test RF 【Select】---------",
    "...Test RF 【Load Key】-------", "...Test RF 【Authentication】-",
    "...Test RF 【Read】-----------", "...Test RF 【POWER OFF】------",
};

TEST_F(RfAutoTest, AFullCycleRunsTheWholeChainAndLogsItInOrder) {
    ready();
    form().DataEdit->setText(QStringLiteral("x"));
    form().MemoRapdu->setPlainText(QStringLiteral("old reply"));
    const int number = MessageNo;
    // Clears the serial number so that the value checked after the cycle can only have come from
    // the cycle's own anticollision.
    std::memcpy(RfCardSerial, "00000000", 8);

    click("ButtonTestRF");
    EXPECT_TRUE(running());
    // The click runs step 0 itself: the entry is sent and the cycle counted before any tick.
    EXPECT_EQ(commands(), std::vector<std::string>{"C22"});
    EXPECT_EQ(TestStep, 1);
    EXPECT_EQ(countLabel(), "Count: 0/1");
    EXPECT_EQ(errorLabel(), "Error: 0%");
    EXPECT_TRUE(form().MemoRapdu->toPlainText().isEmpty());

    ASSERT_TRUE(tickUntil(12));
    QStringList expected = {QString::fromUtf8("-----------【RF Command Start】 No.1 -----------")};
    for (const char *name : kOkNames)
        expected << okLine(name, 1);
    expected << QString::fromUtf8("-----------【RF Command End】 No.1 -----------");
    const QStringList lines = newLines();
    EXPECT_EQ(lines, expected);
    // "No." in one column in every OK line.
    for (const QString &line : lines.mid(1, 8))
        EXPECT_EQ(line.indexOf("No."), lines[1].indexOf("No.")) << line.toStdString();

    std::vector<std::string> sent = commands();
    // How many status polls are needed depends on the simulator, so at least one is required and
    // all are removed before the fixed sequence is compared.
    const auto polls = std::count(sent.begin(), sent.end(), "C10");
    EXPECT_GE(polls, 1);
    sent.erase(std::remove(sent.begin(), sent.end(), "C10"), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"C22", "C881", "CQ152", "CQ293", "CQ3931A2B3C4D",
                                              "CQ57A3C95E1D04B", "CQ760041A2B3C4D", "CQ80401",
                                              "C880", "C30"}));
    EXPECT_EQ(std::string(RfCardSerial, 8), "1A2B3C4D");
    EXPECT_EQ(form().DataEdit->text(), kBlock4);
    EXPECT_EQ(countLabel(), "Count: 0/1");
    EXPECT_EQ(errorLabel(), "Error: 0%");
    // The auto test writes its own cycle number and leaves the message counter of the manual
    // actions untouched.
    EXPECT_EQ(MessageNo, number);
    EXPECT_TRUE(running());

    // 95 idle ticks, then the next cycle draws the card in again with a new number.
    clearCommands();
    int idle = 0;
    while (TestStep != 0 && idle < 200) {
        tick();
        ++idle;
    }
    // Counted from step 12, and including the tick that returns the step to 0. Nothing is sent on
    // these ticks; the entry goes out on the following one.
    EXPECT_EQ(idle, 95);
    EXPECT_TRUE(commands().empty());
    tick();
    EXPECT_EQ(commands(), std::vector<std::string>{"C22"});
    EXPECT_EQ(countLabel(), "Count: 0/2");

    click("ButtonStopRF");
    EXPECT_FALSE(form().TimerTestRF->isActive());
    EXPECT_TRUE(form().ButtonTestRF->isEnabled());
    EXPECT_TRUE(form().GroupBoxAPDU->isEnabled());
    EXPECT_TRUE(form().GroupBoxComm->isEnabled());
    EXPECT_EQ(TestStep, 0);
    EXPECT_EQ(countLabel(), "Count: 0/2");

    // A new start counts from 0 again and begins with the entry.
    clearCommands();
    click("ButtonTestRF");
    EXPECT_EQ(commands(), std::vector<std::string>{"C22"});
    EXPECT_EQ(countLabel(), "Count: 0/1");
}

TEST_F(RfAutoTest, AFailedRequestIsCountedAndTheRestOfTheChainStillRuns) {
    ready();
    simControl("fault nak once cmd CQ152");
    click("ButtonTestRF");
    ASSERT_TRUE(tickUntil(12));
    const QStringList lines = newLines();
    // Start line, one line for each of the eight steps whether it passed or failed, and end line.
    // Index 2 is therefore the request and index 3 the anticollision.
    ASSERT_EQ(lines.size(), 10);
    EXPECT_EQ(lines[1], okLine(kOkNames[0], 1));
    EXPECT_EQ(lines[2], QString::fromUtf8("+++Test RF 1 : Error3(send 【Request】 on command)!"));
    // Without the request the card stays idle: anticollision and what depends on it fail in
    // the card, and the field off still answers.
    EXPECT_EQ(lines[3], error4Line("+++Test RF 【Anticall】-------", 1));
    EXPECT_EQ(lines[9], QString::fromUtf8("-----------【RF Command End】 No.1 -----------"));
    std::vector<std::string> sent = commands();
    sent.erase(std::remove(sent.begin(), sent.end(), "C10"), sent.end());
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent[2], "CQ152");
    EXPECT_EQ(sent[3], "CQ293");
    EXPECT_EQ(sent[7], "CQ80401");
    EXPECT_EQ(sent[9], "C30");
    // The exact number depends on how many later steps the idle card refuses, so only the two
    // certain errors are required. The labels are then derived from it: with one cycle, three
    // errors would show "Count: 3/1" and "Error: 300%".
    const int errors = RfErrorCount;
    EXPECT_GE(errors, 2);
    EXPECT_EQ(countLabel(), QStringLiteral("Count: %1/1").arg(errors));
    EXPECT_EQ(errorLabel(), QStringLiteral("Error: %1%").arg(errors * 100));
}

TEST_F(RfAutoTest, ErrorThreeAndErrorFourLinesAreFollowedByTheWait) {
    ready();
    click("ButtonTestRF");
    ASSERT_TRUE(tickUntil(3));
    // Set only once the request is due, so that the two measured ticks have the wait. The NAK that
    // follows is a failed exchange and gives Error3; the later refusal is a negative reply and
    // gives Error4. Each has to hold its tick for at least 50 ms.
    AutoTestWaitMs = 50;
    simControl("fault nak once cmd CQ152");
    QElapsedTimer clock;
    clock.start();
    tick(); // Error3
    EXPECT_GE(clock.elapsed(), 50);
    simControl("fault refuse 70 once cmd CQ293");
    clock.restart();
    tick(); // Error4
    EXPECT_GE(clock.elapsed(), 50);
    EXPECT_EQ(RfErrorCount, 2);
}

TEST_F(RfAutoTest, KeyBChosenWhileTheTestRunsIsSentAtTheNextAuthentication) {
    ready();
    click("ButtonTestRF");
    ASSERT_TRUE(tickUntil(7));
    form().KeyBRadioBtn->setChecked(true);
    clearCommands();
    tick();
    // The digit after "CQ76" is 1 for key B and 0 for key A; block "04" and the serial number
    // follow. The choice is read when the step runs, not when the test starts.
    EXPECT_EQ(commands(), std::vector<std::string>{"CQ761041A2B3C4D"});
    // The default card's key B differs from the loaded key: the reader refuses.
    EXPECT_EQ(newLines().last(), error4Line("+++Test RF 【Authentication】-", 1));
    EXPECT_EQ(RfErrorCount, 1);
}

TEST_F(RfAutoTest, FailedEntryAbandonsTheCycleForThreeHundredIdleTicks) {
    ready();
    simControl("fault nak once cmd C22");
    click("ButtonTestRF");
    EXPECT_EQ(newLines(), QStringList{"+++Test RF 1 : Error1(Send entry card command)!"});
    // The step climbs by one a tick from -300 to 0, so 300 ticks pass without a command. The tick
    // after that opens cycle 2, and as the fault was set for once, the rate falls from 1/1 to 1/2,
    // or 50%.
    EXPECT_EQ(TestStep, -300);
    EXPECT_EQ(countLabel(), "Count: 1/1");
    EXPECT_EQ(errorLabel(), "Error: 100%");
    for (int i = 0; i < 300; ++i)
        tick();
    EXPECT_EQ(TestStep, 0);
    EXPECT_EQ(commands(), std::vector<std::string>{"C22"});
    tick();
    EXPECT_EQ(countLabel(), "Count: 1/2");
    EXPECT_EQ(errorLabel(), "Error: 50%");
}

TEST_F(RfAutoTest, StatusPollRepeatsWithoutErrorUntilTheCardIsInPlace) {
    ready();
    // Keeps the card from being reported in place for longer than the five ticks below, so the
    // step must stay at 1 with one "C10" a tick.
    simControl("polls 20");
    click("ButtonTestRF");
    for (int i = 0; i < 5; ++i)
        tick();
    EXPECT_EQ(TestStep, 1);
    EXPECT_EQ(commands(), (std::vector<std::string>{"C22", "C10", "C10", "C10", "C10", "C10"}));
    EXPECT_TRUE(newLines().isEmpty());
    EXPECT_EQ(errorLabel(), "Error: 0%");

    // A failed poll abandons the cycle before the field goes on: straight to the eject.
    simControl("fault nak once cmd C10");
    tick();
    EXPECT_EQ(newLines(), QStringList{"+++Test RF 1 : Error2(Request card status)!"});
    EXPECT_EQ(TestStep, 10);
    clearCommands();
    // The first tick passes the pause at step 10 and sends nothing; the second sends the eject at
    // step 11.
    tick();
    tick();
    EXPECT_EQ(commands(), std::vector<std::string>{"C30"});
    EXPECT_EQ(TestStep, 12);
}

TEST_F(RfAutoTest, FieldOffAndEjectFailures) {
    ready();
    simControl("fault nak once cmd C880");
    // Set for every eject, unlike the field-off fault, so the retries cannot succeed and the loop
    // can watch the step fall back to 10.
    simControl("fault nak always cmd C30");
    click("ButtonTestRF");
    ASSERT_TRUE(tickUntil(10));
    // Error5 and no end line.
    EXPECT_EQ(newLines().last(),
              QString::fromUtf8("+++Test RF 1 : Error5(send 【POWER OFF】 command)!"));
    EXPECT_EQ(RfErrorCount, 1);
    // The eject is tried every second tick, each failure with its line and its error.
    for (int round = 1; round <= 3; ++round) {
        tick();
        tick();
        EXPECT_EQ(TestStep, 10);
        EXPECT_EQ(newLines(), QStringList{"+++Test RF 1 : Error6(send eject card command)!"});
        EXPECT_EQ(RfErrorCount, 1 + round);
    }
    // The retries stay within the first cycle, so one field-off error and three eject errors over
    // one cycle make 400%.
    EXPECT_EQ(errorLabel(), "Error: 400%");
}

TEST_F(RfAutoTest, KeyOrBlockTheCommandsCannotCarryHaltTheTestUntilStop) {
    ready();
    click("ButtonTestRF");

    // Step 6: a key text of fewer than six bytes.
    ASSERT_TRUE(tickUntil(6));
    const QString count = countLabel();
    setComboText("LoadKeyHexComb", QString());
    newLines();
    clearCommands();
    tick();
    EXPECT_EQ(newLines(), kInputError);
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(TestStep, 6);
    // A halt stops the timer but leaves the step and the locked controls as they are, and counts
    // no error.
    EXPECT_FALSE(form().TimerTestRF->isActive());
    EXPECT_FALSE(form().ButtonTestRF->isEnabled());
    EXPECT_EQ(countLabel(), count);

    // Step 7: a block text that is not an integer raises the conversion error.
    setComboText("LoadKeyHexComb", QStringLiteral("7A 3C 95 E1 D0 4B"));
    // Starting the timer directly resumes at the halted step. Stop and a new start would go back
    // to step 0 and lose the position this test needs.
    form().TimerTestRF->start();
    tick();
    EXPECT_EQ(TestStep, 7);
    // A marker text: if the handler still updated the rate after the conversion error, it would be
    // overwritten.
    form().LabelRFErr->setText(QStringLiteral("untouched"));
    setComboText("BlockComboBox", QStringLiteral("four"));
    clearCommands();
    tick();
    EXPECT_EQ(errorBoxes, QStringList{QStringLiteral("'four' is not a valid integer value")});
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(TestStep, 7);
    EXPECT_FALSE(form().TimerTestRF->isActive());
    EXPECT_EQ(errorLabel(), "untouched");

    // Step 8: a block outside 0..99 is refused like the key.
    setComboText("BlockComboBox", QStringLiteral("4"));
    form().TimerTestRF->start();
    tick();
    EXPECT_EQ(TestStep, 8);
    // Changed only after step 7 has run, since the authentication uses the same block box and
    // would otherwise be the step that halts.
    setComboText("BlockComboBox", QStringLiteral("100"));
    newLines();
    clearCommands();
    tick();
    EXPECT_EQ(newLines(), kInputError);
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(TestStep, 8);
    EXPECT_FALSE(form().TimerTestRF->isActive());

    click("ButtonStopRF");
    EXPECT_TRUE(form().ButtonTestRF->isEnabled());
    EXPECT_TRUE(form().GroupBoxAPDU->isEnabled());
    EXPECT_TRUE(form().GroupBoxComm->isEnabled());
    EXPECT_EQ(TestStep, 0);
}

TEST_F(RfAutoTest, StartWhileAnotherTestHoldsTheStepShowsNoRateForNoCycle) {
    ready();
    TestStep = 50; // left at an idle value by another auto test
    click("ButtonTestRF");
    // Starting does not reset the step here, so the click merely advances the idle count by one
    // and sends no entry. With no cycle counted yet, the rate must show 0% without dividing by
    // zero.
    EXPECT_EQ(TestStep, 51);
    EXPECT_EQ(countLabel(), "Count: 0/0");
    EXPECT_EQ(errorLabel(), "Error: 0%");
    EXPECT_TRUE(commands().empty());
}

} // namespace
