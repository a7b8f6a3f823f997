// The window as built from the form resource: every control by name, kind and caption, the
// items and start texts, the places that are fixed, and the flags set at start.
#include "console/tests/formfixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>

namespace {

// Gives each test a fresh window whose automatic connection has failed, which is the start state
// the expectations below describe. The simulator from the base SetUp runs as well, but the window
// is not pointed at it.
class FormTest : public FormFixture {
  protected:
    void SetUp() override {
        // The base goes first because it saves the process-wide state and sets the error-box hook,
        // and the window already tries to connect while it is being built.
        FormFixture::SetUp();
        // No device has this path, so the connection fails. Both strings come back as the edit
        // texts of ComboBox_COM and ComboBox_BAUD in kControls, so a change here needs the same
        // change there.
        makeForm({"/dev/qm-no-such-port", "9600"});
    }
};

// What the control shows: caption, title, text or edit text.
QString shownText(QWidget *w) {
    // One cast covers push buttons, check boxes and radio buttons, since all three derive from
    // QAbstractButton. The classes tried in this chain do not derive from one another, so their
    // order does not affect the answer.
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return b->text();
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    if (auto *g = qobject_cast<QGroupBox *>(w))
        return g->title();
    // For an editable box this is the text in the edit field, which need not be one of the items.
    if (auto *c = qobject_cast<QComboBox *>(w))
        return c->currentText();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    // Serves MemoEdit too, which derives from QPlainTextEdit: MemoTK1 gives "1111" here.
    if (auto *m = qobject_cast<QPlainTextEdit *>(w))
        return m->toPlainText();
    // A marker keeps a control with no text known to this function apart from one whose text is
    // empty: Memo1 gives the marker, GroupBox1 gives "".
    return QStringLiteral("<no text>");
}

// One row of kControls. A control added to the form is checked only once it has a row there.
struct ControlCase {
    // Looked up with findChild, which returns a single match, so a second control of the same name
    // would go unchecked.
    const char *name;
    // Tested with inherits(), which accepts base classes too. MemoTK1 would also pass as
    // QPlainTextEdit; its row says MemoEdit to pin the derived class.
    const char *kind;
    // UTF-8, and the raw property value rather than what is painted: "Message && CommConfig" keeps
    // both ampersands, of which Qt draws one.
    const char *text;
};

// clang-format off
const ControlCase kControls[] = {
    // Main window.
    {"GroupBox4", "QGroupBox", "Message && CommConfig"},
    {"Memo1", "MessageLog", "<no text>"},
    {"Button3", "QPushButton", "Clear Message"},
    {"GroupBoxComm", "QGroupBox", "CommConfig"},
    {"ComboBox_COM", "QComboBox", "/dev/qm-no-such-port"},
    {"ComboBox_BAUD", "QComboBox", "9600"},
    {"ButtonConnect", "QPushButton", "Connect"},
    {"ButtonDisConnect", "QPushButton", "DisConnect"},
    // MS Card page.
    {"GroupBoxMsc1", "QGroupBox", ""},
    {"Button2", "QPushButton", "ICC Entry"},
    {"ButtonMsrEntry", "QPushButton", "MSC Entry"},
    {"ButtonMscRead", "QPushButton", "MSC Read"},
    {"ButtonEjectF", "QPushButton", "Front Eject"},
    {"ButtonEjectR", "QPushButton", "Rear Eject"},
    {"Button16", "QPushButton", "Get Status"},
    {"GroupBox12", "QGroupBox", "停卡位控制"},
    {"fNonHoldPosition", "QPushButton", "前端不持卡位"},
    {"fHoldPosition", "QPushButton", "前端持卡位"},
    {"mHoldPst", "QPushButton", "卡机内位"},
    {"bNonHoldPosition", "QPushButton", "后端不持卡位"},
    {"bHoldPosition", "QPushButton", "后端持卡位"},
    {"icHoldPst", "QPushButton", "IC卡操作位"},
    {"GroupBox1", "QGroupBox", ""}, {"GroupBox2", "QGroupBox", ""}, {"GroupBox3", "QGroupBox", ""},
    {"Label5", "QLabel", "Track1"}, {"Label9", "QLabel", "Track2"}, {"Label22", "QLabel", "Track3"},
    {"Label3", "QLabel", "Count:"}, {"Label7", "QLabel", "Count:"}, {"Label20", "QLabel", "Count:"},
    {"LabelOK1", "QLabel", "0"}, {"LabelOK2", "QLabel", "0"}, {"LabelOK3", "QLabel", "0"},
    {"LabelCNT1", "QLabel", "Error:"}, {"Label6", "QLabel", "Error:"}, {"Label13", "QLabel", "Error:"},
    {"LabelERR1", "QLabel", "0"}, {"LabelERR2", "QLabel", "0"}, {"LabelERR3", "QLabel", "0"},
    {"Label4", "QLabel", "RateErr:"}, {"Label8", "QLabel", "RateErr:"}, {"Label21", "QLabel", "RateErr:"},
    {"LabelRateE1", "QLabel", "0.00"}, {"LabelRateE2", "QLabel", "0.00"}, {"LabelRateE3", "QLabel", "0.00"},
    {"MemoTK1", "MemoEdit", "1111"}, {"MemoTK2", "MemoEdit", "1111"}, {"MemoTK3", "MemoEdit", "1111"},
    {"ButtonMscClear", "QPushButton", "Clear "},
    {"Label16", "QLabel", "Fead Card Speed(mm/s): "},
    {"LabelSpeed", "QLabel", "0"},
    {"GroupBoxTestMSC", "QGroupBox", ""},
    {"ButtonTestMSC", "QPushButton", "TestMSC"},
    {"ButtonStopMSC", "QPushButton", "Stop"},
    {"GroupBoxMsc2", "QGroupBox", ""},
    {"Button1", "QPushButton", "Contiue Test"},
    {"ButtonStop", "QPushButton", "Stop"},
    {"Label24", "QLabel", "Max Count: "},
    {"Label25", "QLabel", "Time Interval (ms):"},
    // CPU Card page.
    {"GroupBoxAPDU", "QGroupBox", "Exchange APDU"},
    {"ComboBoxApduCMD", "QComboBox", "Get challenge (产生随机数)"},
    {"Label10", "QLabel", "Command Data (HEX):"},
    {"MemoSapdu", "QPlainTextEdit", "00 84 00 00 08"},
    {"Label11", "QLabel", "Return Data (HEX):"},
    {"MemoRapdu", "QPlainTextEdit", ""},
    {"ButtonSendAPDU", "QPushButton", "Send"},
    {"ButtonClearAPDU", "QPushButton", "Clear"},
    {"ButtonICCPwrON", "QPushButton", "ICC PowerON"},
    {"ButtonICCPwrDown", "QPushButton", "ICC PowerDown"},
    {"GroupBox6", "QGroupBox", "Control"},
    {"Button5", "QPushButton", "ICC Entry"},
    {"Button6", "QPushButton", "Front Eject"},
    {"Button7", "QPushButton", "Rear Eject"},
    {"GroupBox5", "QGroupBox", "AutoTest"},
    {"ButtonTestICC", "QPushButton", "Test ICC"},
    {"ButtonStopICC", "QPushButton", "STOP"},
    {"LabelIccCnt", "QLabel", "xxxx"},
    {"LabelIccErr", "QLabel", "xxxx"},
    // SAM page.
    {"GroupBox15", "QGroupBox", "Exchange APDU"},
    {"ComboBox1", "QComboBox", "Get challenge (产生随机数)"},
    {"Label14", "QLabel", "Command Data (HEX):"},
    {"Memo2", "QPlainTextEdit", "00 84 00 00 08"},
    {"Label15", "QLabel", "Return Data (HEX):"},
    {"Memo3", "QPlainTextEdit", ""},
    {"Button17", "QPushButton", "Send"},
    {"Button22", "QPushButton", "Clear"},
    {"Button24", "QPushButton", "SAM PowerON"},
    {"Button25", "QPushButton", "SAM PowerDown"},
    {"GroupBox16", "QGroupBox", "Control"},
    {"Button26", "QPushButton", "ICC Entry"},
    {"Button27", "QPushButton", "Front Eject"},
    {"Button28", "QPushButton", "Rear Eject"},
    // RF Card page.
    {"GroupBox8", "QGroupBox", "Mifare Request"},
    {"RfRequestBtn", "QPushButton", "RequestAll"},
    {"RfAnticallBtn", "QPushButton", "Anticoll"},
    {"RfSelectBtn", "QPushButton", "Select"},
    {"RfHaltBtn", "QPushButton", "Halt"},
    {"RfRequestIdBtn", "QPushButton", "RequestIdle"},
    {"GroupBox10", "QGroupBox", "Power"},
    {"RfPowerOnBtn", "QPushButton", "RF Power ON"},
    {"RfPowerOffBtn", "QPushButton", "RF Power OFF"},
    {"GroupBox7", "QGroupBox", "Control"},
    {"ButtonRfEntry", "QPushButton", "RF Entry"},
    {"Button4", "QPushButton", "Front Eject"},
    {"Button8", "QPushButton", "Rear Eject"},
    {"GroupBox9", "QGroupBox", "Mifare Function"},
    {"RfLoadKeyBtn", "QPushButton", "Load Key"},
    {"Label12", "QLabel", "KEY(HEX):"},
    {"LoadKeyHexComb", "QComboBox", "7A 3C 95 E1 D0 4B"},
    {"RfStoreKeyToEEBtn", "QPushButton", "StoreKeyToEE"},
    {"RfLoadKeyEEBtn", "QPushButton", "Load KeyFromEE"},
    {"Label17", "QLabel", "KEY#(Dec):"},
    {"LoadKeyDecComb", "QComboBox", ""},
    {"KeyBCheckBox", "QCheckBox", "KeyB"},
    {"RfAuthBtn", "QPushButton", "Authentication"},
    {"KeyARadioBtn", "QRadioButton", "KeyA"},
    {"KeyBRadioBtn", "QRadioButton", "KeyB"},
    {"Label18", "QLabel", "Block(Dec):"},
    {"BlockComboBox", "QComboBox", "4"},
    {"RfReadBtn", "QPushButton", "Read"},
    {"RfWriteBtn", "QPushButton", "Write"},
    {"Label19", "QLabel", "Data(HEX):"},
    {"DataEdit", "QLineEdit", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
    {"Button18", "QPushButton", "Decrement"},
    {"Button19", "QPushButton", "Increment"},
    {"Button20", "QPushButton", "Restore"},
    {"Button21", "QPushButton", "Transfer"},
    {"Label23", "QLabel", "Value(Dec):"},
    {"Edit2", "QLineEdit", "100"},
    {"Button23", "QPushButton", "Value==>Data"},
    {"GroupBox11", "QGroupBox", "AutoTest"},
    {"ButtonTestRF", "QPushButton", "Test RF"},
    {"ButtonStopRF", "QPushButton", "STOP"},
    {"LabelRFCnt", "QLabel", "xxxx"},
    {"LabelRFErr", "QLabel", "xxxx"},
    // Sensor Test page.
    {"Status", "QPushButton", "Status"},
    {"Button9", "QPushButton", "Solenoid Test"},
    {"GroupBox13", "QGroupBox", "Sensor"},
    {"Sensor", "QGroupBox", "PCB"},
    {"PT1", "QCheckBox", "PT1"}, {"PT2", "QCheckBox", "PT2"}, {"PT3", "QCheckBox", "PT3"},
    {"PT4", "QCheckBox", "PT4"}, {"PT5", "QCheckBox", "PT5"}, {"UT1", "QCheckBox", "UT1"},
    {"UT2", "QCheckBox", "UT2"}, {"ST1", "QCheckBox", "ST1"},
    {"GroupBox14", "QGroupBox", "停卡位控制"},
    {"Button10", "QPushButton", "前端不持卡位"},
    {"Button11", "QPushButton", "前端持卡位"},
    {"Button12", "QPushButton", "卡机内位"},
    {"Button13", "QPushButton", "后端不持卡位"},
    {"Button14", "QPushButton", "后端持卡位"},
    {"Button15", "QPushButton", "IC卡操作位"},
    // Debug page.
    {"ComboBoxDebug", "QComboBox", "0032403000000"},
    {"ButtonDebug", "QPushButton", "Debug"},
};
// clang-format on

TEST_F(FormTest, EveryControlHasItsKindAndCaption) {
    EXPECT_EQ(form().windowTitle(), "Varnel Quilmark Demo");
    EXPECT_EQ(form().size(), QSize(871, 704));
    for (const ControlCase &c : kControls) {
        // The search is recursive, so controls deep inside tab pages and groups are found from the
        // window itself.
        QWidget *w = form().findChild<QWidget *>(QString::fromLatin1(c.name));
        // Fatal, because the next two checks dereference w. Those two only record a failure, so
        // one run reports each wrong kind or caption up to the first missing control.
        ASSERT_NE(w, nullptr) << c.name;
        EXPECT_TRUE(w->inherits(c.kind)) << c.name << " is a " << w->metaObject()->className();
        // Some captions are Chinese, so the table text has to be decoded as UTF-8; Latin-1 is
        // enough for the ASCII object names above.
        EXPECT_EQ(shownText(w), QString::fromUtf8(c.text)) << c.name;
    }
}

TEST_F(FormTest, PagesComeInOrderWithRfCardActive) {
    const QTabWidget *tabs = form().PageControl_Func;
    // Object name and caption of each page, from left to right. The numbers in the names do not
    // follow the positions: TabSheet3 comes before TabSheet2.
    const char *pages[][2] = {{"TabSheetMSC", "MS Card"},   {"TabSheet1", "CPU Card"},
                              {"TabSheet3", "SAM"},         {"TabSheetRF", "RF Card"},
                              {"TabSheet2", "Sensor Test"}, {"TabSheetDebug", "Debug"}};
    // Fatal, since widget(i) is null for an index past the last page and the loop dereferences it.
    ASSERT_EQ(tabs->count(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(tabs->widget(i)->objectName(), pages[i][0]);
        EXPECT_EQ(tabs->tabText(i), pages[i][1]);
    }
    // Compared by name rather than by index, so this check still means the RF page if the order
    // above is changed.
    EXPECT_EQ(tabs->currentWidget()->objectName(), "TabSheetRF");
}

TEST_F(FormTest, ItemsAndStartTexts) {
    // The list holds only COM names, while the edit field shows the start port given in SetUp,
    // which is not among the items.
    const QComboBox *com = form().ComboBox_COM;
    ASSERT_EQ(com->count(), 64);
    // Items count from 0 and port names from 1: item 0 is COM1 and item 63 is COM64.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(com->itemText(i), QStringLiteral("COM%1").arg(i + 1));
    // Collecting the items first lets one comparison cover their number, order and text.
    QStringList baud;
    for (int i = 0; i < form().ComboBox_BAUD->count(); ++i)
        baud << form().ComboBox_BAUD->itemText(i);
    EXPECT_EQ(baud, QStringList({"9600", "19200", "38400", "57600", "115200"}));

    // The CPU Card and SAM pages offer the same command list, so both boxes get the same checks.
    for (const QComboBox *chooser : {form().ComboBoxApduCMD, form().ComboBox1}) {
        // itemText() returns an empty string for an index out of range. Without this count, the
        // check of item 15 below would also pass if that item did not exist.
        ASSERT_EQ(chooser->count(), 16);
        EXPECT_EQ(chooser->itemText(0), "Get challenge (产生随机数)");
        EXPECT_EQ(chooser->itemText(11), "Appliction unblock (应用解锁)");
        EXPECT_EQ(chooser->itemText(14), "PIN unblock (个人密码解锁)");
        EXPECT_EQ(chooser->itemText(15), "");
        // Nothing is selected although the box shows the text of item 0, as kControls expects: the
        // text stands in the edit field alone. Picking item 0 is therefore a real index change
        // from -1 to 0.
        EXPECT_EQ(chooser->currentIndex(), -1);
    }
    QStringList debug;
    for (int i = 0; i < form().ComboBoxDebug->count(); ++i)
        debug << form().ComboBoxDebug->itemText(i);
    EXPECT_EQ(debug, QStringList({"0032403000000", "01", "02", "10"}));
    // Unlike the command choosers, this box starts with its first item selected, and that item is
    // also the text kControls expects.
    EXPECT_EQ(form().ComboBoxDebug->currentIndex(), 0);
    for (const QComboBox *box : {form().LoadKeyHexComb, form().LoadKeyDecComb, form().BlockComboBox,
                                 form().ComboBox_COM, form().ComboBoxDebug}) {
        EXPECT_TRUE(box->isEditable()) << box->objectName().toStdString();
        // With NoInsert, pressing Enter on typed text does not add it to the list, so the item
        // counts checked here are not changed by typing.
        EXPECT_EQ(box->insertPolicy(), QComboBox::NoInsert);
    }
    // The key shown at start is edit text only. The same holds for BlockComboBox, which shows "4"
    // with no items.
    EXPECT_EQ(form().LoadKeyHexComb->count(), 0);
    EXPECT_EQ(form().BlockComboBox->count(), 0);
    // At most two characters fit, so 99 is the largest decimal number that can be typed.
    // lineEdit() is null unless the box is editable.
    EXPECT_EQ(form().LoadKeyDecComb->lineEdit()->maxLength(), 2);
    for (const MemoEdit *m : {form().MemoTK1, form().MemoTK2, form().MemoTK3})
        EXPECT_EQ(m->maxLength(), 76);
    // Both radio buttons are checked, so a start with neither or both of them set fails as well.
    EXPECT_TRUE(form().KeyARadioBtn->isChecked());
    EXPECT_FALSE(form().KeyBRadioBtn->isChecked());
}

TEST_F(FormTest, FlagsAtStart) {
    // After a failed automatic connection: pages enabled, Connect enabled.
    EXPECT_TRUE(form().PageControl_Func->isEnabled());
    // isEnabled() is also false when a parent is disabled, so this covers the enclosing group too.
    EXPECT_TRUE(form().ButtonConnect->isEnabled());
    EXPECT_FALSE(form().ButtonDisConnect->isEnabled());
    // These controls lie on pages that are not the current one, where isVisible() would be false
    // for shown and hidden controls alike. isHidden() reads the control's own flag, whatever its
    // parents do.
    for (const char *hidden : {"GroupBoxMsc2", "Label16", "LabelSpeed"})
        EXPECT_TRUE(control<QWidget>(hidden)->isHidden()) << hidden;
    for (const char *shown : {"GroupBoxMsc1", "GroupBoxTestMSC", "LabelRateE1", "Button9"})
        EXPECT_FALSE(control<QWidget>(shown)->isHidden()) << shown;

    // Intervals are in milliseconds. They are set in advance, so a timer started without an
    // argument runs at the interval listed here.
    const struct {
        const char *name;
        int interval;
    } timers[] = {{"Timer1", 10},
                  {"Timer2", 1000},
                  {"TimerTestMSC", 10},
                  {"TimerTestICC", 10},
                  {"TimerTestRF", 10}};
    for (const auto &t : timers) {
        auto *timer = form().findChild<QTimer *>(QString::fromLatin1(t.name));
        ASSERT_NE(timer, nullptr) << t.name;
        EXPECT_EQ(timer->interval(), t.interval) << t.name;
        // No timer may run yet: an active one would fire as soon as events are processed.
        EXPECT_FALSE(timer->isActive()) << t.name;
    }
}

TEST_F(FormTest, FontsAndColours) {
    // The casts give all the list's elements one pointer type, without which the loop's list
    // cannot be deduced: MemoTK1 and MemoTK3 are MemoEdit pointers.
    for (const QPlainTextEdit *m : {static_cast<QPlainTextEdit *>(form().MemoTK1),
                                    static_cast<QPlainTextEdit *>(form().MemoTK3), form().MemoSapdu,
                                    form().MemoRapdu, form().Memo2, form().Memo3}) {
        // pixelSize() is -1 for a font sized in points, so this also requires a size in pixels,
        // which does not vary with the screen's resolution.
        EXPECT_EQ(m->font().pixelSize(), 16) << m->objectName().toStdString();
        // QFontInfo describes the font actually found on this machine, while QFont alone would
        // only repeat what was asked for.
        EXPECT_TRUE(QFontInfo(m->font()).fixedPitch()) << m->objectName().toStdString();
    }
    const QColor navy(0, 0, 128);
    for (const char *name :
         {"Label5", "Label3", "LabelOK2", "LabelCNT1", "LabelERR3", "Label21", "LabelRateE3"})
        EXPECT_EQ(control<QLabel>(name)->palette().color(QPalette::WindowText), navy) << name;
}

TEST_F(FormTest, PlacesThatAreFixed) {
    const struct {
        const char *name;
        // Position and size relative to the parent, not to the window. RfRequestIdBtn and
        // ButtonStopRF can thus both sit at (16, 64), each in its own group.
        QRect geometry;
    } places[] = {
        {"PageControl_Func", QRect(8, 16, 841, 385)},   {"Memo1", QRect(8, 24, 617, 209)},
        {"Button3", QRect(288, 240, 121, 25)},          {"GroupBox8", QRect(16, 8, 473, 105)},
        {"GroupBox10", QRect(504, 8, 145, 129)},        {"GroupBox7", QRect(664, 8, 153, 129)},
        {"GroupBox9", QRect(16, 136, 641, 217)},        {"GroupBox11", QRect(664, 144, 153, 137)},
        {"RfHaltBtn", QRect(328, 24, 97, 25)},          {"RfRequestIdBtn", QRect(16, 64, 97, 25)},
        {"RfPowerOffBtn", QRect(24, 80, 97, 25)},       {"Button8", QRect(24, 88, 105, 25)},
        {"RfStoreKeyToEEBtn", QRect(400, 32, 105, 41)}, {"LoadKeyDecComb", QRect(224, 64, 57, 24)},
        {"KeyBRadioBtn", QRect(200, 104, 57, 25)},      {"BlockComboBox", QRect(384, 104, 49, 24)},
        {"DataEdit", QRect(272, 144, 289, 24)},         {"Button23", QRect(528, 184, 97, 25)},
        {"ButtonTestRF", QRect(16, 32, 113, 25)},       {"ButtonStopRF", QRect(16, 64, 113, 25)},
        {"ComboBoxDebug", QRect(32, 136, 241, 24)},     {"ButtonDebug", QRect(160, 184, 75, 25)},
    };
    for (const auto &p : places)
        EXPECT_EQ(control<QWidget>(p.name)->geometry(), p.geometry) << p.name;
    // The groups below the pages keep their places and sizes, moved down with the pages' height.
    EXPECT_EQ(form().GroupBox4->geometry(), QRect(7, 424, 642, 273));
    // Both groups start at y 424, below the pages, which end at 16 + 385 = 401, and both end at
    // 424 + 273 = 697, within the window's height of 704.
    EXPECT_EQ(form().GroupBoxComm->geometry(), QRect(664, 424, 185, 273));
}

TEST_F(FormTest, NothingIsClippedByItsParent) {
    form().show();
    // Checks each descendant of root against its direct parent only. Root itself is not compared
    // with anything, which is why the three outer containers get their own check at the end.
    const auto check = [](QWidget *root) {
        for (QWidget *w : root->findChildren<QWidget *>()) {
            QWidget *parent = w->parentWidget();
            // Named controls only: Qt's own parts (line edits of combo boxes, scroll bars) are
            // laid out by their owners.
            if (w->isHidden() || w->objectName().isEmpty() ||
                w->objectName().startsWith(QLatin1String("qt_")) ||
                parent->objectName().startsWith(QLatin1String("qt_")))
                continue;
            // Touching the edge still counts as inside. Button3 in GroupBox4 ends at 288 + 121 =
            // 409 of 642 across and 240 + 25 = 265 of 273 down.
            EXPECT_TRUE(parent->rect().contains(w->geometry()))
                << w->objectName().toStdString() << " in " << parent->objectName().toStdString();
        }
    };
    QTabWidget *tabs = form().PageControl_Func;
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i); // a page gets its size when it is shown
        // Lets pending layout and resize events take effect before the page is measured.
        QCoreApplication::processEvents();
        check(tabs->widget(i));
    }
    check(form().GroupBox4);
    check(form().GroupBoxComm);
    // Closes the chain from control to window. The rightmost edge is 664 + 185 = 849 of 871.
    for (QWidget *top : {static_cast<QWidget *>(tabs), static_cast<QWidget *>(form().GroupBox4),
                         static_cast<QWidget *>(form().GroupBoxComm)})
        EXPECT_TRUE(form().rect().contains(top->geometry())) << top->objectName().toStdString();
}

} // namespace
