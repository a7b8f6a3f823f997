// The console's one window: the six function pages, the message log and the connection group.
// Handlers are split by page into Unit1<Page>.cpp; each page file wires its own controls in its
// setup...Page() function.
#pragma once

#include "session/session.h"
#include "ui_Unit1.h"

#include <QStringList>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class LogFileWriter;
class QAbstractButton;
class QComboBox;
class QTimer;

namespace autotest {
enum class Test;
}

// Process-wide state shared by the handlers, all 0 at start.
extern int MessageNo;        // number of the next result line of the message log
extern int TestStep;         // the step of whichever auto test runs (shared by all three)
extern int IccTestCount;     // ICC auto test: cycles started
extern int IccErrorCount;    // ICC auto test: errors
extern int RfTestCount;      // RF auto test: cycles started
extern int RfErrorCount;     // RF auto test: errors
extern char RfCardSerial[8]; // card serial number of the last anticollision reply
// Sets all of the above back to their start values.
void ResetConsoleGlobals();

// The auto tests' pause after a failed step, in ms; it blocks the GUI thread on purpose so the
// operator can see the failure at the reader. Tests shorten it.
extern int AutoTestWaitMs;
void AutoTestWait();

// Texts that ComboBox_COM and ComboBox_BAUD hold before the automatic connection; an empty text
// keeps the form's own (COM1, 9600).
struct FormStartValues {
    QString port;
    QString baud;
    // Given every line of the message log as it is written, from the first (--log-file); its
    // lines about the file go to the log too.
    LogFileWriter *logFile = nullptr;
    // Lines the log shows first, before the connection at start (a stored value not used).
    QStringList notes = {};
    // Lines beside the result lines for real hardware: after a failed Connect or Init, why and
    // what to do; when the port goes away, one line per loss. The program turns them on; off,
    // the log holds the result lines alone.
    bool explainPortFailures = false;
    // Auto-reconnect checked at start (--auto-reconnect, or as the settings file remembers it).
    bool autoReconnect = false;
    // How the window's reader session runs: how often, while Auto-reconnect is checked, it looks
    // for a port that went away to come back and at the connected port for its loss, and what it
    // learns of a port from the system (its presence, its USB serial number). Tests shorten the
    // one and put in the other; explainFailures follows explainPortFailures.
    qsession::Options session = {};
};

// The settings file the console keeps (~/.config/Quilmark/console.conf on Linux): the names to
// open it with, QSettings(kSettingsOrganization, kSettingsApplication).
inline constexpr char kSettingsOrganization[] = "Quilmark";
inline constexpr char kSettingsApplication[] = "console";

// The start values of the program: port and baud as given, and where one is not given, the one
// of the last successful Connect from the settings file (empty when none is stored).
FormStartValues RememberedStartValues(const QString &port, const QString &baud);

// Shows text in an editable combo box: selects the item with that text, or sets the edit text.
void ShowComboText(QComboBox *box, const QString &text);

class TForm1 : public QWidget, public Ui::TForm1 {
    Q_OBJECT
  public:
    explicit TForm1(const FormStartValues &start = {}, QWidget *parent = nullptr);
    ~TForm1() override;

    QTimer *Timer1;
    QTimer *Timer2;
    QTimer *TimerTestMSC;
    QTimer *TimerTestICC;
    QTimer *TimerTestRF;

    // The message log.
    void LogResult(const char *label, int result);
    void LogExchange(const char *command, const char *reply);
    // The two Host lines: the command up to commandMax bytes, the reply up to replyMax, each up
    // to its first NUL.
    void LogHostLines(const char *command, size_t commandMax, const char *reply, size_t replyMax);
    // Appends one line to the message log as it stands (an auto test's test line).
    void LogLine(const QString &line);

    // The command exchange every action repeats: SendCommand; on 0 ReceiveResponse into reply
    // (cap bytes); the numbered result line; on a positive result the two Host lines. The command
    // line shows cmd up to its first NUL within len. Returns the link's result code.
    int Exchange(const char *cmd, uint32_t len, const char *label, char *reply, size_t cap);
    // The auto tests' unlogged exchange: SendCommand and, on 0, ReceiveResponse only.
    int TestExchange(const char *cmd, uint32_t len, char *reply, size_t cap);

    // Fills the detected serial ports in above COM1..COM64 (the list drops down with them), each
    // with its description as tooltip; the text shown stays.
    void RefreshPortList();
    // True from the exchange that found the port gone (unplugged, other end closed) until the
    // next Connect or DisConnect.
    bool PortGone() const { return session_.gone(); }
    // True while the console waits for a port that went away to come back under its name.
    bool WatchingForPort() const;
    // True while the console looks at the connected port for its loss, every pollMs of its
    // session (connected, Auto-reconnect checked, the port not gone).
    bool WatchingForLoss() const;
    // After a failed exchange: notes a port that went away and logs it once per loss.
    void notePortFailure();

    // Connection and message log.
    void ButtonConnectClick();
    void ButtonDisConnectClick();
    void Button3Click();
    void ButtonDebugClick();

    // Transport and parking.
    void ButtonIccEntryClick();
    void ButtonMsrEntryClick();
    void ButtonEjectFClick();
    void ButtonEjectRClick();
    void fNonHoldPositionClick();
    void fHoldPositionClick();
    void mHoldPstClick();
    void icHoldPstClick();
    void bHoldPositionClick();
    void bNonHoldPositionClick();
    void Button16Click();

    // Sensor Test page.
    void StatusClick();

    // MS Card page.
    void ButtonMscReadClick();
    void ButtonMscClearClick();
    void ShowTracks(const char *reply, int length);
    void ShowSpeed(float mmPerSecond);
    void ButtonTestMSCClick();
    void ButtonStopMSCClick();
    void TimerTestMSCTimer();

    // CPU Card and SAM pages.
    void ComboBoxApduCMDSelect(QObject *sender);
    void ButtonICCPwrONClick();
    void ButtonICCPwrDwonClick();
    void ButtonSendAPDUClick();
    void ButtonSAMPowerOnClick();
    void ButtonSAMPowerDwonClick();
    void ButtonSendSamAPDUClick();
    void ButtonClearAPDUClick(QObject *sender);
    void ButtonTestICCClick();
    void ButtonStopICCClick();
    void TimerTestICCTimer();

    // RF Card page.
    void ButtonRFEntryClick();
    void RfRequestBtnClick();
    void RfRequestIdBtnClick();
    void RfAnticallBtnClick();
    void RfSelectBtnClick();
    void RfHaltBtnClick();
    void RfPowerOnBtnClick();
    void RfPowerOffBtnClick();
    void RfLoadKeyBtnClick();
    void RfLoadKeyEEBtnClick();
    void RfAuthBtnClick();
    void RfReadBtnClick();
    void RfWriteBtnClick();
    void ButtonTestRFClick();
    void ButtonStopRFClick();
    void TimerTestRFTimer();

  private:
    // The three auto tests' engines and what they show (Unit1AutoTest.cpp): start, tick and stop
    // of each written once.
    struct AutoTests;
    struct AutoTestsDeleter {
        void operator()(AutoTests *tests) const;
    };
    std::unique_ptr<AutoTests, AutoTestsDeleter> autoTests_;
    void setupAutoTests();
    void startAutoTest(autotest::Test test);
    void tickAutoTest(autotest::Test test);
    void stopAutoTest(autotest::Test test);

    // Event wiring: the handler runs inside RunHandler, so a conversion error ends it with the
    // error box instead of unwinding through the event loop.
    void OnClick(QAbstractButton *button, void (TForm1::*handler)());
    void OnClick(QAbstractButton *button, void (TForm1::*handler)(QObject *sender));
    void OnSelect(QComboBox *box, void (TForm1::*handler)(QObject *sender));
    void OnTimer(QTimer *timer, void (TForm1::*handler)());

    void setupForm();
    void setupLogFile(LogFileWriter *file);
    void setupConnectionGroup();
    void setupTransport();
    void setupMsCardPage();
    void setupContactPages();
    void setupRfPage();
    void setupSensorPage();
    void setupDebugPage();
    void setupPortList();

    // What Connect does short of the controls: the session's connect (the Set line, the Init
    // exchange, the reason of a failure), and on success the remembered port and the device's
    // serial number. True when the Init went through.
    bool connectToPort();
    // The port and rate of the connection box, as Connect takes them (a rate that is no number
    // raises the conversion error).
    qsession::Target connectTarget() const;
    // Stores port and baud of a successful Connect in the settings file.
    void rememberConnection();
    // Auto-reconnect: after a loss, the session looks every pollMs for the device under the same
    // name and then connects as the Connect button does.
    void setupReconnect(bool on);
    void portLost(qsession::Clock::time_point goneAt);
    void watchForReturn();
    // The watch for the port's return stops (DisConnect, the box unchecked): the count of the
    // tries left out of the log, if any, is written.
    void stopWatchingForPort();
    void reconnectTick();
    void watchForLoss();
    void lossTick();
    QTimer *reconnectTimer_ = nullptr;
    QTimer *lossTimer_ = nullptr;

    int logFileNotices_ = 0; // lines about the log file being appended, one inside another
    bool explainPortFailures_ = false;
    int detectedPortItems_ = 0; // the first items of ComboBox_COM, above COM1
    int networkPortItems_ = 0;  // the network ports connected to lately, below the detected ones
    // Puts the network ports connected to lately (from the settings) into ComboBox_COM.
    void showNetworkPorts(const QStringList &urls);

    // The reader session on the process-wide connection: the connection, the device path and
    // the USB serial number of the last Connect, a port gone, the loss and its look for the
    // port's return. Its lines go to Memo1 with MessageNo.
    struct SessionLog final : qsession::Log {
        explicit SessionLog(TForm1 &form) : form(form) {}
        TForm1 &form;
        void line(std::string_view text) override;
        int &messageNo() override;
        bool portGone() override;
    };
    SessionLog sessionLog_{*this};
    qsession::Session session_;
};

extern TForm1 *Form1;
