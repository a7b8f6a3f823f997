// The CommPort list against a fake device tree: run under umockdev-run with serial-ports.umockdev
// (a USB serial adapter with its by-id link and a built-in UART). The detected ports come above
// COM1..COM64 each time the list drops down, with their descriptions as tooltips. Left out of
// the plain run.
#include "console/Unit1.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>

namespace {

TEST(UmockdevPortList, DetectedPortsAboveTheComPortsEachTimeTheListDropsDown) {
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    TForm1 form({QStringLiteral("/dev/qm-no-such-port"), QStringLiteral("9600")});
    form.show();
    QComboBox *com = form.ComboBox_COM;
    ASSERT_EQ(com->count(), 64) << "nothing detected before the list first drops down";
    com->setEditText(QStringLiteral("typed"));

    // The ways the operator drops the list down: a click on the arrow, F4, Alt+Down.
    const std::function<void()> dropDowns[] = {
        [&] { QTest::mouseClick(com, Qt::LeftButton, {}, QPoint(com->width() - 5, 5)); },
        [&] { QTest::keyClick(com, Qt::Key_F4); },
        [&] { QTest::keyClick(com, Qt::Key_Down, Qt::AltModifier); },
    };
    for (const auto &dropDown : dropDowns) {
        dropDown();
        EXPECT_TRUE(com->view()->isVisible()) << "the list dropped down";
        com->hidePopup();
        ASSERT_EQ(com->count(), 66);
        EXPECT_EQ(com->itemText(0), "/dev/ttyS0");
        EXPECT_EQ(com->itemData(0, Qt::ToolTipRole).toString(), "ttyS0");
        EXPECT_EQ(com->itemText(1), "/dev/serial/by-id/usb-Acme_Serial_Cable_QM123456-if00-port0");
        EXPECT_EQ(com->itemData(1, Qt::ToolTipRole).toString(),
                  "Serial Cable - QM123456 [0403:6001] -> /dev/ttyUSB0");
        EXPECT_EQ(com->itemText(2), "COM1");
        EXPECT_EQ(com->itemText(65), "COM64");
        EXPECT_EQ(com->currentText(), "typed") << "the text shown stays";
    }
}

// The network ports connected to lately sit below the detected ports, above COM1, and stay there
// each time the detected ports are put in again.
TEST(UmockdevPortList, NetworkPortsStayBetweenTheDetectedPortsAndTheComPorts) {
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());
    QSettings(QStringLiteral("Quilmark"), QStringLiteral("console"))
        .setValue(QStringLiteral("connection/networkPorts"),
                  QStringList{QStringLiteral("rfc2217://lab-a:4001"),
                              QStringLiteral("socket://[::1]:4002")});
    TForm1 form({QStringLiteral("/dev/qm-no-such-port"), QStringLiteral("9600")});
    form.show();
    QComboBox *com = form.ComboBox_COM;
    ASSERT_EQ(com->count(), 66);
    EXPECT_EQ(com->itemText(0), "rfc2217://lab-a:4001");
    for (int drop = 0; drop < 2; ++drop) {
        QTest::keyClick(com, Qt::Key_F4);
        com->hidePopup();
        ASSERT_EQ(com->count(), 68);
        EXPECT_EQ(com->itemText(0), "/dev/ttyS0");
        EXPECT_EQ(com->itemText(2), "rfc2217://lab-a:4001");
        EXPECT_EQ(com->itemText(3), "socket://[::1]:4002");
        EXPECT_EQ(com->itemText(4), "COM1");
    }
}

} // namespace
