// Real serial ports: the detected ports in the CommPort list, the lines that say why a port
// failed or that it went away, and the port and baud rate remembered from the last Connect.
#include "console/Unit1.h"

#include "console/vcl.h"
#include "link/link.h"
#include "link/net/port_net.h"
#include "link/port.h"
#include "link/port_advice.h"
#include "link/ports.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <functional>

namespace {

// The connection's keys in the settings file.
const QString kPortSetting = QStringLiteral("connection/port");
const QString kAutoReconnectSetting = QStringLiteral("connection/autoReconnect");
const QString kBaudSetting = QStringLiteral("connection/baud");
// The network ports connected to lately, the latest first.
const QString kNetworkPortsSetting = QStringLiteral("connection/networkPorts");
constexpr qsizetype kMaxNetworkPorts = 8;
// A reconnect try runs on the window's thread: each of its setup waits (the connect, each answer
// of a network port's server) and the init command's wait for the ACK is held to this, so a host
// or a reader that does not answer blocks the window this long per wait, not the 5 s and 3 s of
// a Connect. A reader that is there acknowledges within a few byte times; its answer to the init
// command keeps its own wait.
constexpr uint32_t kReconnectSetupWaitMs = 250;
// The waits of a reconnect try held to kReconnectSetupWaitMs while it lives, also when the try
// ends by the conversion error of a rate that is no number.
class ReconnectWaits {
  public:
    explicit ReconnectWaits(qlink::Connection &link) : link_(link) {
        link_.LimitSetupWaits(kReconnectSetupWaitMs);
        link_.LimitAckWait(kReconnectSetupWaitMs);
    }
    ~ReconnectWaits() {
        link_.LimitAckWait(0);
        link_.LimitSetupWaits(0);
    }
    ReconnectWaits(const ReconnectWaits &) = delete;
    ReconnectWaits &operator=(const ReconnectWaits &) = delete;

  private:
    qlink::Connection &link_;
};

// A longer stored text is no port name or rate anyone typed; it is not used.
constexpr qsizetype kMaxStoredChars = 4096;

QString storedText(const QSettings &settings, const QString &key) {
    const QString text = settings.value(key).toString();
    return text.size() <= kMaxStoredChars ? text : QString();
}

// A network port's name as Connect takes it; anything else (a device, a name no Connect would
// open, an edited settings file's text) is no entry of the list.
bool usableNetworkPort(const QString &text) {
    if (text.size() > 300)
        return false;
    const QByteArray name = text.toUtf8();
    qlink::NetworkPortName parts;
    std::string why;
    return qlink::ParseNetworkPortName(name.constData(), &parts, &why);
}

// The stored list of network ports, each usable and each once, at most kMaxNetworkPorts.
QStringList storedNetworkPorts(const QSettings &settings) {
    QStringList urls;
    const QStringList stored = settings.value(kNetworkPortsSetting).toStringList();
    for (qsizetype i = 0; i < stored.size() && i < 64 && urls.size() < kMaxNetworkPorts; ++i)
        if (usableNetworkPort(stored[i]) && !urls.contains(stored[i]))
            urls << stored[i];
    return urls;
}

// The rate of the form when no other is given.
const QString kDefaultBaud = QStringLiteral("9600");

// A stored rate is used when Connect can take it: a number above 0 as StrToInt reads it. Any
// other text would stop every start at the conversion error.
bool usableBaud(const QString &text) {
    try {
        return StrToInt(text) > 0;
    } catch (const EConvertError &) {
        return false;
    }
}

// Calls before whenever the user is about to drop down the list of a combo box (a click on it,
// F4, Alt+Down or Alt+Up), ahead of the combo box itself.
class DropDownWatch : public QObject {
  public:
    DropDownWatch(QComboBox *box, std::function<void()> before)
        : QObject(box), before_(std::move(before)) {
        box->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (opensList(event))
            before_();
        return false;
    }

  private:
    static bool opensList(QEvent *event) {
        if (event->type() == QEvent::MouseButtonPress)
            return static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton;
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<QKeyEvent *>(event);
        return key->key() == Qt::Key_F4 ||
               ((key->key() == Qt::Key_Down || key->key() == Qt::Key_Up) &&
                (key->modifiers() & Qt::AltModifier));
    }

    std::function<void()> before_;
};

} // namespace

FormStartValues RememberedStartValues(const QString &port, const QString &baud) {
    const QSettings settings(kSettingsOrganization, kSettingsApplication);
    FormStartValues start;
    start.port = port.isEmpty() ? storedText(settings, kPortSetting) : port;
    start.autoReconnect = settings.value(kAutoReconnectSetting, false).toBool();
    start.baud = baud;
    if (baud.isEmpty()) {
        // What the program stored may have been edited since: a rate that is none is not used.
        const QString stored = settings.value(kBaudSetting).toString();
        if (stored.isEmpty() || usableBaud(stored)) {
            start.baud = stored;
        } else {
            const QString shown = stored.size() <= 40 ? stored : stored.left(40) + QChar(0x2026);
            start.baud = kDefaultBaud;
            start.notes << QStringLiteral("Settings: baud=%1 in %2 is no baud rate; %3 is used")
                               .arg(shown, settings.fileName(), kDefaultBaud);
        }
    }
    return start;
}

void TForm1::setupPortList() {
    new DropDownWatch(ComboBox_COM, [this] { RefreshPortList(); });
    showNetworkPorts(storedNetworkPorts(QSettings(kSettingsOrganization, kSettingsApplication)));
}

void TForm1::showNetworkPorts(const QStringList &urls) {
    const QString shown = ComboBox_COM->currentText();
    for (; networkPortItems_ > 0; --networkPortItems_)
        ComboBox_COM->removeItem(detectedPortItems_);
    for (const QString &url : urls)
        ComboBox_COM->insertItem(detectedPortItems_ + networkPortItems_++, url);
    ShowComboText(ComboBox_COM, shown);
}

void TForm1::RefreshPortList() {
    const QString shown = ComboBox_COM->currentText();
    for (; detectedPortItems_ > 0; --detectedPortItems_)
        ComboBox_COM->removeItem(0);
    for (const qlink::DetectedPort &port : qlink::ListSerialPorts()) {
        const int row = detectedPortItems_++;
        ComboBox_COM->insertItem(row, QString::fromStdString(qlink::PortName(port)));
        ComboBox_COM->setItemData(row, QString::fromStdString(qlink::PortDetails(port)),
                                  Qt::ToolTipRole);
    }
    ShowComboText(ComboBox_COM, shown);
}

void TForm1::notePortFailure() {
    if (session_.gone() || session_.link().LastFailure().kind != LinkFailureKind::Gone)
        return;
    portLost(qsession::Clock::now());
}

// The port is gone since goneAt: said once, and with Auto-reconnect checked the watch for its
// return starts.
void TForm1::portLost(qsession::Clock::time_point goneAt) {
    // A reconnect that fails again keeps the first loss.
    session_.lost(goneAt, !WatchingForPort());
    lossTimer_->stop();
    // A reconnect try that finds it gone again: said when it was lost.
    if (explainPortFailures_ && !WatchingForPort())
        LogLine(QString::fromStdString(
            qlink::GoneLine(session_.devicePath().c_str(), CheckBoxAutoReconnect->isChecked())));
    watchForReturn();
}

void TForm1::setupReconnect(bool on) {
    reconnectTimer_ = new QTimer(this);
    OnTimer(reconnectTimer_, &TForm1::reconnectTick);
    lossTimer_ = new QTimer(this);
    OnTimer(lossTimer_, &TForm1::lossTick);
    CheckBoxAutoReconnect->setChecked(on);
    connect(CheckBoxAutoReconnect, &QCheckBox::toggled, this, [this](bool checked) {
        QSettings settings(kSettingsOrganization, kSettingsApplication);
        settings.setValue(kAutoReconnectSetting, checked);
        if (!checked)
            stopWatchingForPort();
        else if (session_.gone())
            watchForReturn();
        watchForLoss();
    });
}

bool TForm1::WatchingForPort() const {
    return reconnectTimer_ && reconnectTimer_->isActive();
}

bool TForm1::WatchingForLoss() const {
    return lossTimer_ && lossTimer_->isActive();
}

void TForm1::stopWatchingForPort() {
    if (!WatchingForPort())
        return;
    reconnectTimer_->stop();
    session_.watchEnds();
}

void TForm1::watchForReturn() {
    if (!CheckBoxAutoReconnect->isChecked() || session_.devicePath().empty() || WatchingForPort())
        return;
    session_.watchStarts();
    reconnectTimer_->start(session_.options().pollMs);
}

// While connected with Auto-reconnect checked, the port is looked at as the reconnect watch
// looks for it, so a port that goes away while nothing is sent is noticed then, not at the next
// command, which would be lost.
void TForm1::watchForLoss() {
    const bool watch = session_.connected() && !session_.gone() &&
                       CheckBoxAutoReconnect->isChecked() && !session_.devicePath().empty();
    if (!watch) {
        lossTimer_->stop();
    } else if (!WatchingForLoss()) {
        session_.seenNow();
        lossTimer_->start(session_.options().pollMs);
    }
}

// One look at the connected port: still there, or gone since the last look that found it.
void TForm1::lossTick() {
    if (!session_.portThere())
        portLost(session_.lastSeen());
}

// One look for the port (the session's): nothing until a device is there under the same name,
// then exactly what Connect does, the controls left as they are (a running auto test keeps its
// own disabled); a port that is there but does not answer yet is looked at again, its lines
// written once while it fails the same way. A device with another USB serial number under the
// name is not connected to; the log says so once.
void TForm1::reconnectTick() {
    if (!CheckBoxAutoReconnect->isChecked()) {
        stopWatchingForPort();
        return;
    }
    const auto connectBoxTarget = [this] {
        session_.close(); // as Connect: closed also when the rate is no number
        return connectTarget();
    };
    qsession::Sight sight;
    {
        const ReconnectWaits waits(session_.link());
        sight = session_.lookAgain(connectBoxTarget);
    }
    if (sight != qsession::Sight::Back)
        return;
    rememberConnection();
    session_.rememberDevice();
    reconnectTimer_->stop();
    watchForLoss();
}

// A network port joins the list of those connected to lately, at its top.
void TForm1::rememberConnection() {
    QSettings settings(kSettingsOrganization, kSettingsApplication);
    const QString port = ComboBox_COM->currentText();
    settings.setValue(kPortSetting, port);
    settings.setValue(kBaudSetting, ComboBox_BAUD->currentText());
    if (!usableNetworkPort(port))
        return;
    QStringList urls = storedNetworkPorts(settings);
    urls.removeAll(port);
    urls.prepend(port);
    while (urls.size() > kMaxNetworkPorts)
        urls.removeLast();
    settings.setValue(kNetworkPortsSetting, urls);
    showNetworkPorts(urls);
}
