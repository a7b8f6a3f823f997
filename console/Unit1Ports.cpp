// Real serial ports: the detected ports in the CommPort list, the lines that say why a port
// failed or that it went away, and the port and baud rate remembered from the last Connect.
#include "Unit1.h"

#include "link.h"
#include "port_advice.h"
#include "ports.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QSettings>
#include <functional>

namespace {

// The settings file the console keeps (~/.config/Quilmark/console.conf on Linux).
const QString kSettingsOrganization = QStringLiteral("Quilmark");
const QString kSettingsApplication = QStringLiteral("console");
const QString kPortSetting = QStringLiteral("connection/port");
const QString kBaudSetting = QStringLiteral("connection/baud");
// A longer stored text is no port name or rate anyone typed; it is not used.
constexpr qsizetype kMaxStoredChars = 4096;

QString storedText(const QSettings &settings, const QString &key) {
    const QString text = settings.value(key).toString();
    return text.size() <= kMaxStoredChars ? text : QString();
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
    start.baud = baud.isEmpty() ? storedText(settings, kBaudSetting) : baud;
    return start;
}

void TForm1::setupPortList() {
    new DropDownWatch(ComboBox_COM, [this] { RefreshPortList(); });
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
    if (portGone_ || LinkLastFailure().kind != LinkFailureKind::Gone)
        return;
    portGone_ = true;
    if (explainPortFailures_)
        LogLine(QString::fromStdString(qlink::GoneLine(devicePath_.constData())));
}

void TForm1::logFailureReason() {
    if (!explainPortFailures_)
        return;
    const std::string line = qlink::FailureLine(LinkLastFailure(), devicePath_.constData());
    if (!line.empty())
        LogLine(QString::fromStdString(line));
}

void TForm1::rememberConnection() {
    QSettings settings(kSettingsOrganization, kSettingsApplication);
    settings.setValue(kPortSetting, ComboBox_COM->currentText());
    settings.setValue(kBaudSetting, ComboBox_BAUD->currentText());
}
