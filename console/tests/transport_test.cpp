// The transport and park buttons of every page and the Sensor Test page, driven through the real
// window against the simulated reader.
#include "console/tests/formfixture.h"

#include <QCheckBox>
#include <QGroupBox>

namespace {

// Gives each test a fresh window and a simulated card in a known place.
class TransportTest : public FormFixture {
  protected:
    // The base set-up comes first, then the window, then the simulator's state. The command record
    // is cleared last, so a test sees only what its own clicks send.
    void SetUp() override {
        FormFixture::SetUp();
        makeForm();
        // The card sits inside the reader, so every transport command is carried out.
        simControl("reinsert off");
        simControl("card at inside");
        clearCommands();
    }
};

// A button's name, the command it must send and its label in the log. The label is compared letter
// for letter with the logged text.
struct ButtonCase {
    const char *button;
    const char *command;
    const char *label;
};

// Every button the transport handlers serve, on every page that carries one.
const ButtonCase kButtons[] = {
    {"Button2", "C22", "Ic card Entry"},
    {"Button5", "C22", "Ic card Entry"},
    {"Button26", "C22", "Ic card Entry"},
    {"ButtonMsrEntry", "C20", "MS Card Entry"},
    {"ButtonEjectF", "C30", "Eject to Front"},
    {"Button6", "C30", "Eject to Front"},
    {"Button27", "C30", "Eject to Front"},
    {"Button4", "C30", "Eject to Front"},
    {"ButtonEjectR", "C31", "Eject to Rear"},
    {"Button7", "C31", "Eject to Rear"},
    {"Button28", "C31", "Eject to Rear"},
    {"Button8", "C31", "Eject to Rear"},
    {"Button16", "C11", "Get Status"},
    {"fNonHoldPosition", "C50", "Front nonholdng position"},
    {"Button10", "C50", "Front nonholdng position"},
    {"fHoldPosition", "C51", "Front holdng position"},
    {"Button11", "C51", "Front holdng position"},
    {"mHoldPst", "C52", "Middle Holdng Position"},
    {"Button12", "C52", "Middle Holdng Position"},
    {"icHoldPst", "C53", "IC Holdng Position"},
    {"Button15", "C53", "IC Holdng Position"},
    {"bHoldPosition", "C54", "Rear Holdng Position"},
    {"Button14", "C54", "Rear Holdng Position"},
    {"bNonHoldPosition", "C55", "Rear nonholdng position"},
    {"Button13", "C55", "Rear nonholdng position"},
};

TEST_F(TransportTest, EachButtonSendsItsCommandOnceAndLogsTheExchange) {
    for (const ButtonCase &c : kButtons) {
        SCOPED_TRACE(c.button);
        // An eject in an earlier row may have moved the card, so it is put back before each click
        // to keep the rows independent of their order.
        simControl("card at inside");
        clearCommands();
        const qsizetype before = memo().size();
        // Copied before the click, because the exchange is logged under this number and MessageNo
        // then moves on by one.
        const int number = MessageNo;
        click(c.button);
        EXPECT_EQ(commands(), std::vector<std::string>{c.command});
        const QStringList lines = memoFrom(before);
        // An assertion, not an expectation, since the lines are indexed right after it. It ends
        // the whole test, so the buttons after a failing one are not tried.
        ASSERT_EQ(lines.size(), 4) << lines.join('|').toStdString();
        EXPECT_EQ(lines[0], "");
        EXPECT_EQ(lines[1],
                  QStringLiteral("%1: %2 (OK, ReturnLen =   5)").arg(number).arg(c.label));
        EXPECT_EQ(lines[2], QStringLiteral("    Host ==>  : ") + c.command);
        // The simulator answers "P", the command's two characters and two status characters.
        EXPECT_TRUE(lines[3].startsWith(QStringLiteral("    Host <==  : P") + (c.command + 1)))
            << lines[3].toStdString();
        EXPECT_EQ(MessageNo, number + 1);
    }
    // Checked once after the loop, so an error box raised by any of the buttons fails here.
    EXPECT_TRUE(errorBoxes.isEmpty());
}

// A negative answer is logged like any other; a failed exchange leaves only its error line.
TEST_F(TransportTest, RefusalIsLoggedAndFailureLeavesOnlyTheErrorLine) {
    // With no card the reader answers N3010. The exchange itself succeeded, so the line still says
    // OK with a length of 5, and both Host lines follow.
    simControl("card remove");
    qsizetype before = memo().size();
    click("ButtonEjectF");
    EXPECT_EQ(memoFrom(before),
              (QStringList{
                  "", QStringLiteral("%1: Eject to Front (OK, ReturnLen =   5)").arg(MessageNo - 1),
                  "    Host ==>  : C30", "    Host <==  : N3010"}));

    // The fault applies to one exchange only, so the next click starts without it. The failed
    // exchange still uses up a message number, which is why MessageNo - 1 is expected here as
    // well.
    simControl("fault noack once");
    before = memo().size();
    click("Button13");
    EXPECT_EQ(
        memoFrom(before),
        (QStringList{
            "", QStringLiteral("%1: Rear nonholdng position (Error  -2)").arg(MessageNo - 1)}));

    // A bad check byte gives -5 where the lack of an acknowledgement gave -2, so the log tells the
    // two failures apart.
    simControl("fault badbcc once");
    before = memo().size();
    click("Button16");
    EXPECT_EQ(memoFrom(before),
              (QStringList{"", QStringLiteral("%1: Get Status (Error  -5)").arg(MessageNo - 1)}));
}

// Reads and presets the eight sensor boxes. Unlike the transport tests, its set-up does not place
// the card; each test sets the sensors or the card itself.
class SensorTest : public FormFixture {
  protected:
    void SetUp() override {
        FormFixture::SetUp();
        makeForm();
        clearCommands();
    }
    // The eight boxes in the order PT1..PT5, UT2, UT1, ST1.
    std::vector<bool> boxes() {
        std::vector<bool> state;
        for (QCheckBox *box : {form().PT1, form().PT2, form().PT3, form().PT4, form().PT5,
                               form().UT2, form().UT1, form().ST1})
            state.push_back(box->isChecked());
        return state;
    }
    // Gives all boxes a known state, so that a later check cannot pass on what an earlier row left
    // behind.
    void setBoxes(bool checked) {
        for (QCheckBox *box : {form().PT1, form().PT2, form().PT3, form().PT4, form().PT5,
                               form().UT2, form().UT1, form().ST1})
            box->setChecked(checked);
    }
};

TEST_F(SensorTest, StatusSetsTheBoxesFromBothBitFields) {
    // The raw text holds the two sensor bytes in hex, the path bits first. The log line shows the
    // reply as text, so a zero byte ends it: "80 00" shows only the byte 80 after "P<1".
    struct Case {
        const char *raw;
        std::vector<bool> checked;
        const char *replyLine; // the reply up to its first NUL
    };
    // In the last row 95 has bits 0, 2, 4 and 7 set, which clears PT1, PT3 and PT5. The byte 32 is
    // the character "2"; its literal is kept apart because the hex escape would otherwise take in
    // that digit.
    const Case cases[] = {
        {"00 00", {true, true, true, true, true, false, true, false}, "P<1"},
        {"7F 02", {false, false, false, false, false, true, false, true}, "P<1\x7F\x02"},
        {"80 00", {true, true, true, true, true, false, true, false}, "P<1\x80"},
        {"95 32",
         {false, true, false, true, false, false, true, true},
         "P<1\x95"
         "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        setBoxes(false);
        form().PT1->setChecked(!c.checked[0]); // so PT1 always changes and reports it
        simControl(std::string("sensors raw ") + c.raw);
        clearCommands();
        // The boxes change before the result line is written.
        qsizetype linesWhenSet = -1;
        // Connected after the presets above, so only changes made by the click are recorded. If
        // PT1 never changes, the count stays at -1 and the comparison with before fails.
        const auto watch = QObject::connect(form().PT1, &QCheckBox::toggled,
                                            [&] { linesWhenSet = memo().size(); });
        const qsizetype before = memo().size();
        click("Status");
        // The lambda refers to a variable of this row. Left connected, it would write to that
        // variable after its lifetime, when the next row presets the boxes.
        QObject::disconnect(watch);
        EXPECT_EQ(commands(), std::vector<std::string>{"C<1"});
        EXPECT_EQ(boxes(), c.checked);
        EXPECT_EQ(linesWhenSet, before);
        const QStringList lines = memoFrom(before);
        ASSERT_EQ(lines.size(), 4);
        // The length counts all five bytes of the reply, even where the text shown below stops at
        // a NUL.
        EXPECT_EQ(lines[1],
                  QStringLiteral("%1: StatusClick  (OK, ReturnLen =   5)").arg(MessageNo - 1));
        EXPECT_EQ(lines[2], "    Host ==>  : C<1");
        // Latin-1 maps each byte to the character of the same value, so 80 and 95 can be compared;
        // as UTF-8 they would be invalid.
        EXPECT_EQ(lines[3], "    Host <==  : " + QString::fromLatin1(c.replyLine));
    }
}

TEST_F(SensorTest, FollowsTheCardAndKeepsTheBoxesWhenTheExchangeFails) {
    simControl("card at ic"); // PT3, PT4 and the IC contacts
    click("Status");
    // A good reading taken first, as the state that the failed exchanges below must leave alone.
    const std::vector<bool> atIc = {false, false, true, true, false, false, false, true};
    EXPECT_EQ(boxes(), atIc);

    for (const char *fault : {"noack", "badbcc", "empty"}) {
        SCOPED_TRACE(fault);
        simControl(std::string("fault ") + fault + " once");
        // The card moves away after the good reading, so the boxes expected below describe the
        // earlier position and not the present one.
        simControl("card at rear-gate");
        const qsizetype before = memo().size();
        click("Status");
        EXPECT_EQ(boxes(), atIc);
        const QStringList lines = memoFrom(before);
        // A blank line and the error line, with no Host lines.
        ASSERT_EQ(lines.size(), 2);
        // The match stops at the minus sign, so each fault may have its own error number.
        EXPECT_TRUE(
            lines[1].startsWith(QStringLiteral("%1: StatusClick  (Error  -").arg(MessageNo - 1)));
    }
}

// The click must leave no trace: no command sent, no line logged and no message number used up.
TEST_F(SensorTest, SolenoidTestDoesNothing) {
    const qsizetype before = memo().size();
    const int number = MessageNo;
    click("Button9");
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(memo().size(), before);
    EXPECT_EQ(MessageNo, number);
}

} // namespace
