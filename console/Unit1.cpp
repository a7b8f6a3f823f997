/*
 * Drives the console's main window: wires controls and timers to handlers, opens and closes the
 * reader's port through session_, and logs to Memo1. Each wired signal goes through RunHandler to
 * a member function. A command goes out by TestExchange, which reports port failures; Exchange
 * adds the numbered result line and the bytes. The message number is a global shared by the form
 * and its session, so both continue one sequence. The constructor sets everything up before it
 * tries the first connection.
 */
#include "console/Unit1.h"

#include "console/logfilewriter.h"
#include "console/vcl.h"
#include "link/connection.h"
#include "link/link.h"
#include "protocol/logtext.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

TForm1 *Form1 = nullptr;

int MessageNo = 0;
int TestStep = 0;
int IccTestCount = 0;
int IccErrorCount = 0;
int RfTestCount = 0;
int RfErrorCount = 0;
char RfCardSerial[8] = {};
int AutoTestWaitMs = 5000;

// AutoTestWaitMs keeps its value, so a wait set beforehand outlasts the reset.
void ResetConsoleGlobals() {
    MessageNo = 0;
    TestStep = 0;
    IccTestCount = 0;
    IccErrorCount = 0;
    RfTestCount = 0;
    RfErrorCount = 0;
    std::memset(RfCardSerial, 0, sizeof RfCardSerial);
}

// Blocks the calling thread for the whole wait; zero or a negative value skips it.
void AutoTestWait() {
    if (AutoTestWaitMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(AutoTestWaitMs));
}

namespace {

QTimer *makeTimer(QObject *owner, const char *name, int intervalMs) {
    // The owner deletes the timer as its QObject child. It is created stopped.
    auto *timer = new QTimer(owner);
    timer->setObjectName(QString::fromLatin1(name));
    timer->setInterval(intervalMs);
    timer->setSingleShot(false);
    return timer;
}

void setStartText(QComboBox *box, const QString &text) {
    if (!text.isEmpty())
        ShowComboText(box, text);
}

// The form's explainPortFailures replaces whatever explainFailures start.session carried; the
// other options pass through unchanged.
qsession::Options sessionOptions(const FormStartValues &start) {
    qsession::Options options = start.session;
    options.explainFailures = start.explainPortFailures;
    return options;
}

} // namespace

// Selects the item when the text is in the list, so index and text agree; other text goes into the
// edit field, which has an effect only on an editable box.
void ShowComboText(QComboBox *box, const QString &text) {
    const int index = box->findText(text, Qt::MatchExactly);
    if (index >= 0)
        box->setCurrentIndex(index);
    else
        box->setEditText(text);
}

TForm1::TForm1(const FormStartValues &start, QWidget *parent)
    : QWidget(parent), Timer1(makeTimer(this, "Timer1", 10)),
      Timer2(makeTimer(this, "Timer2", 1000)), TimerTestMSC(makeTimer(this, "TimerTestMSC", 10)),
      TimerTestICC(makeTimer(this, "TimerTestICC", 10)),
      TimerTestRF(makeTimer(this, "TimerTestRF", 10)),
      explainPortFailures_(start.explainPortFailures),
      session_(qlink::ProcessConnection(), sessionLog_, sessionOptions(start)) {
    // Creates the controls, so it must precede every setup below. The log file follows at once, so
    // that lines logged by later steps reach it too.
    setupUi(this);
    setupLogFile(start.logFile);
    setupForm();
    setupConnectionGroup();
    setupReconnect(start.autoReconnect);
    setupTransport();
    setupMsCardPage();
    setupContactPages();
    setupRfPage();
    setupAutoTests();
    setupSensorPage();
    setupDebugPage();
    setupPortList();
    setStartText(ComboBox_COM, start.port);
    setStartText(ComboBox_BAUD, start.baud);
    for (const QString &note : start.notes)
        LogLine(note);

    // Starts from the disconnected state, because a failed connect returns without touching the
    // controls. The port and rate boxes are already filled, as the connect reads them.
    ButtonDisConnectClick();
    RunHandler([this] { ButtonConnectClick(); });
    // Enabled even when the connect failed, undoing the disabling done by ButtonDisConnectClick.
    PageControl_Func->setEnabled(true);
}

TForm1::~TForm1() = default;

// What the form resource cannot express: pixel font sizes, the edit text of a combo box with no
// item selected, the input limit of a combo box's edit.
void TForm1::setupForm() {
    // A 12-pixel sans serif, a little condensed: about the widths the places of the controls were
    // made for.
    QFont formFont = font();
    formFont.setPixelSize(12);
    formFont.setStretch(QFont::SemiCondensed);
    setFont(formFont);
    // The auto tests' labels must hold "Error: 33.3333333333333%" in the width of their group.
    QFont rateFont = formFont;
    rateFont.setPixelSize(11);
    rateFont.setStretch(QFont::Condensed);
    for (QLabel *label : {LabelIccCnt, LabelIccErr, LabelRFCnt, LabelRFErr})
        label->setFont(rateFont);

    QFont fixed(QStringLiteral("Courier"));
    // Lets Qt choose another typewriter face where Courier is not installed.
    fixed.setStyleHint(QFont::TypeWriter);
    fixed.setFixedPitch(true);
    fixed.setPixelSize(16);
    fixed.setStretch(QFont::Unstretched);
    for (QWidget *memo : {static_cast<QWidget *>(MemoTK1), static_cast<QWidget *>(MemoTK2),
                          static_cast<QWidget *>(MemoTK3), static_cast<QWidget *>(MemoSapdu),
                          static_cast<QWidget *>(MemoRapdu), static_cast<QWidget *>(Memo2),
                          static_cast<QWidget *>(Memo3)})
        memo->setFont(fixed);

    // Typed text is taken as typed: no completion from the item list.
    for (QComboBox *box : findChildren<QComboBox *>())
        if (box->isEditable())
            box->setCompleter(nullptr);

    for (QComboBox *chooser : {ComboBoxApduCMD, ComboBox1}) {
        chooser->setCurrentIndex(-1);
        chooser->setEditText(chooser->itemText(0));
    }
    BlockComboBox->setEditText(QStringLiteral("4"));
    // lineEdit() is null for a box that isn't editable, so this one must stay editable.
    LoadKeyDecComb->lineEdit()->setMaxLength(2);
}

void TForm1::setupLogFile(LogFileWriter *file) {
    if (file == nullptr)
        return;
    // The tap keeps the bare pointer, so the writer must outlive its use by Memo1.
    Memo1->setLineTap([this, file](std::string_view line) {
        const std::string notice = file->write(line);
        // The line about the file is a line of the log and goes to the file in turn, which may
        // change its state again; a file that fails every other write stops after a few.
        if (notice.empty() || logFileNotices_ >= 4)
            return;
        // Counts nested notices, not a total: appending one re-enters this tap before the count
        // drops again. If every write fails, one line brings four notices; the fifth write's
        // notice is dropped, and the count unwinds to 0 for the next line.
        ++logFileNotices_;
        Memo1->appendUtf8(notice);
        --logFileNotices_;
    });
}

// The inner lambda refers to the outer one's captures, so RunHandler has to call it before
// returning.
void TForm1::OnClick(QAbstractButton *button, void (TForm1::*handler)()) {
    connect(button, &QAbstractButton::clicked, this,
            [this, handler] { RunHandler([&] { (this->*handler)(); }); });
}

// Passes the button along as the sender, so one handler can serve several buttons.
void TForm1::OnClick(QAbstractButton *button, void (TForm1::*handler)(QObject *)) {
    connect(button, &QAbstractButton::clicked, this,
            [this, handler, button] { RunHandler([&] { (this->*handler)(button); }); });
}

void TForm1::OnSelect(QComboBox *box, void (TForm1::*handler)(QObject *)) {
    // activated comes only from a user's choice, so setting the box from code, as ShowComboText
    // does, runs no handler.
    connect(box, &QComboBox::activated, this,
            [this, handler, box] { RunHandler([&] { (this->*handler)(box); }); });
}

void TForm1::OnTimer(QTimer *timer, void (TForm1::*handler)()) {
    connect(timer, &QTimer::timeout, this,
            [this, handler] { RunHandler([&] { (this->*handler)(); }); });
}

void TForm1::setupConnectionGroup() {
    OnClick(ButtonConnect, &TForm1::ButtonConnectClick);
    OnClick(ButtonDisConnect, &TForm1::ButtonDisConnectClick);
}

// The number is raised after use: the first result after a reset is number 0.
void TForm1::LogResult(const char *label, int result) {
    Memo1->appendUtf8({});
    Memo1->appendUtf8(logtext::ResultLine(MessageNo, label, result));
    ++MessageNo;
}

void TForm1::LogExchange(const char *command, const char *reply) {
    // SIZE_MAX sets no real bound, so both strings must end in a NUL.
    LogHostLines(command, SIZE_MAX, reply, SIZE_MAX);
}

void TForm1::LogHostLines(const char *command, size_t commandMax, const char *reply,
                          size_t replyMax) {
    Memo1->appendUtf8(logtext::HostLine(logtext::kHostOut, command, commandMax));
    Memo1->appendUtf8(logtext::HostLine(logtext::kHostIn, reply, replyMax));
}

void TForm1::LogLine(const QString &line) {
    Memo1->append(line);
}

// Reads a reply only if the send returned 0; otherwise the send's own result is returned. A
// negative result from either step goes to notePortFailure. Nothing is logged here, which leaves
// that to the caller.
int TForm1::TestExchange(const char *cmd, uint32_t len, char *reply, size_t cap) {
    int r = SendCommand(len, cmd);
    if (r == 0)
        r = ReceiveResponse(reply, cap);
    if (r < 0)
        notePortFailure();
    return r;
}

int TForm1::Exchange(const char *cmd, uint32_t len, const char *label, char *reply, size_t cap) {
    const int r = TestExchange(cmd, len, reply, cap);
    LogResult(label, r);
    // A positive result is the reply's length and bounds what is printed: with 12, at most 12
    // bytes of reply are shown. Zero or an error leaves just the result line.
    if (r > 0)
        LogHostLines(cmd, len, reply, static_cast<size_t>(r));
    return r;
}

void TForm1::ButtonConnectClick() {
    const bool connected = connectToPort();
    // Called after a failed attempt too, since connectToPort has closed the previous connection by
    // then.
    watchForLoss();
    if (!connected)
        return;
    PageControl_Func->setEnabled(true);
    ComboBox_COM->setEnabled(false);
    ComboBox_BAUD->setEnabled(false);
    ButtonConnect->setEnabled(false);
    ButtonDisConnect->setEnabled(true);
}

bool TForm1::connectToPort() {
    session_.close(); // also when the rate below is no number
    // A failed attempt returns before the two calls below, so what they remembered earlier stays.
    if (!session_.connect(connectTarget()).ok())
        return false;
    rememberConnection();
    session_.rememberDevice();
    return true;
}

qsession::Target TForm1::connectTarget() const {
    const QString port = ComboBox_COM->currentText();
    qsession::Target target;
    target.name = port.toStdString();
    // The same port name twice: UTF-8 in name, the system's local encoding here.
    target.systemName = port.toLocal8Bit().toStdString();
    target.baudText = ComboBox_BAUD->currentText().toStdString();
    target.baud = StrToInt(ComboBox_BAUD->currentText());
    return target;
}

void TForm1::SessionLog::line(std::string_view text) {
    // The view need not end in a NUL, so its size is passed along.
    form.LogLine(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

// Returned by reference so that the session can advance the counter LogResult uses.
int &TForm1::SessionLog::messageNo() {
    return MessageNo;
}

// The Init exchange found the port gone: the window says so in its own line, before the result
// line, and watches for the port's return.
bool TForm1::SessionLog::portGone() {
    form.portLost(qsession::Clock::now());
    return true;
}

// Sets the controls to the reverse of ButtonConnectClick; the constructor also uses it for the
// initial state.
void TForm1::ButtonDisConnectClick() {
    stopWatchingForPort();
    session_.close();
    watchForLoss();
    PageControl_Func->setEnabled(false);
    ComboBox_COM->setEnabled(true);
    ComboBox_BAUD->setEnabled(true);
    ButtonConnect->setEnabled(true);
    ButtonDisConnect->setEnabled(false);
}
